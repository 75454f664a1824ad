#!/usr/bin/env python3
"""End-to-end checks of faults the key-value server once had, through tools/kvserver with
redis-cli and raw sockets on 127.0.0.1: a bulk length near 2^63, names that would forge
CLIENT LIST lines, channel rights of real ACL users for every rule form, the throttle left
after a refused request, and blocked clients seen in CLIENT LIST. The server picks its own port
(--port 0) and is always stopped."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, wait_for  # noqa: E402

PASSWORD = "e2e-faults-root"
NOPERM_CHANNELS = "NOPERM this user has no permissions to access one of the channels used as arguments"


def cli(port, *args, user=None, password=PASSWORD):
    cmd = ["redis-cli", "-p", str(port), "--no-auth-warning"]
    if user is not None:
        cmd += ["--user", user]
    cmd += ["-a", password]
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


class Conn:
    """A raw RESP2 connection; replies are read as raw lines for exact comparisons."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def raw(self, data):
        self.s.sendall(data)

    def send(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.s.sendall(out)

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode(errors="replace")

    def reply(self):
        """One whole reply, flattened into a list of its lines."""
        first = self.line()
        out = [first]
        if first[:1] == "$" and int(first[1:]) >= 0:
            n = int(first[1:])
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(65536)
            out.append(self.buf[:n].decode(errors="replace"))
            self.buf = self.buf[n + 2:]
        elif first[:1] in ("*", ">") and int(first[1:]) > 0:
            for _ in range(int(first[1:])):
                out += self.reply()
        return out

    def call(self, *args):
        self.send(*args)
        return self.reply()

    def close(self):
        self.s.close()


def authed(port, user=None, password=PASSWORD):
    c = Conn(port)
    r = c.call("AUTH", password) if user is None else c.call("AUTH", user, password)
    assert r == ["+OK"], r
    return c


def check_huge_bulk(port):
    # The 35-byte frame that used to crash the server: refused with the declared size.
    c = authed(port)
    c.raw(b"*2\r\n$3\r\nSET\r\n$9223372036854775807\r\n")
    r = c.line()
    check(r.startswith("-ERR max request size exceeded. Limit: ") and
          "Actual: 9223372036854775807 bytes." in r, "huge bulk refused with the declared size: " + r)
    c.close()
    check(cli(port, "PING") == "PONG", "the server still serves after the huge bulk")


def check_names(port):
    c = authed(port)
    bad_client = ["-ERR Client names cannot contain spaces, newlines or special characters."]
    for name in ["a b", "x\r\nid=1 addr=forged", "tab\there", "nl\n", "del\x7f"]:
        check(c.call("CLIENT", "SETNAME", name) == bad_client, "CLIENT SETNAME %r refused" % name)
        check(c.call("HELLO", "2", "SETNAME", name) == bad_client, "HELLO SETNAME %r refused" % name)
    check(c.call("CLIENT", "GETNAME") == ["$-1"], "the refused names changed nothing")
    check(c.call("CLIENT", "SETINFO", "LIB-NAME", "x\ny") ==
          ["-ERR lib-name cannot contain spaces, newlines or special characters."],
          "CLIENT SETINFO LIB-NAME with LF refused")
    check(c.call("CLIENT", "SETINFO", "lib-ver", "1 2") ==
          ["-ERR lib-ver cannot contain spaces, newlines or special characters."],
          "CLIENT SETINFO LIB-VER with a space refused")
    check(c.call("CLIENT", "SETNAME", "good-name") == ["+OK"], "a plain name is taken")
    # The earlier redis-cli connections may take a moment to leave the server's list.
    lines = lambda: c.call("CLIENT", "LIST")[1]
    wait_for(lambda: len(lines().strip("\n").split("\n")) == 1)
    lst = lines()
    check(len(lst.strip("\n").split("\n")) == 1 and "name=good-name " in lst,
          "CLIENT LIST shows one line per connection: %r" % lst)
    c.close()
    for name in ["bad user", "cr\ruser", "lf\nuser", ""]:
        got = cli(port, "ACL", "SETUSER", name, "on")
        check(got == "ERR Usernames can't be empty or contain spaces or control characters",
              "ACL SETUSER %r refused: %r" % (name, got))
    check("bad user" not in cli(port, "ACL", "LIST"), "no user was made")


def make_user(port, name, *rules):
    token = cli(port, "ACL", "GENTOKEN", name)
    got = cli(port, "ACL", "SETUSER", name, "on", ">" + token, "+@all", "~*", *rules)
    check(got == "OK", "ACL SETUSER %s %s: %r" % (name, " ".join(rules), got))
    return token


def check_channel_rights(port):
    # One user per rule form; each command is tried on an allowed and a refused name.
    users = {
        "exact": make_user(port, "exact", "resetchannels", "&news.sport"),
        "glob": make_user(port, "glob", "resetchannels", "&news.*"),
        "all": make_user(port, "all", "allchannels"),
        "none": make_user(port, "none", "resetchannels"),
    }
    ok = lambda kind, name, n: ["*3", "$%d" % len(kind), kind, "$%d" % len(name), name, ":%d" % n]
    cases = [
        # user, command, name, allowed
        ("exact", "SUBSCRIBE", "news.sport", True),
        ("exact", "SUBSCRIBE", "news.tech", False),
        ("exact", "PSUBSCRIBE", "news.sport", True),  # a pattern equal to the rule
        ("exact", "PSUBSCRIBE", "news.*", False),
        ("exact", "PUBLISH", "news.sport", True),
        ("exact", "PUBLISH", "news.tech", False),
        ("glob", "SUBSCRIBE", "news.sport", True),
        ("glob", "SUBSCRIBE", "weather", False),
        ("glob", "PSUBSCRIBE", "news.*", True),
        ("glob", "PSUBSCRIBE", "news.s*", False),  # only overlaps the rule
        ("glob", "PSUBSCRIBE", "*", False),
        ("glob", "PUBLISH", "news.sport", True),
        ("glob", "PUBLISH", "weather", False),
        ("all", "SUBSCRIBE", "anything", True),
        ("all", "PSUBSCRIBE", "any*", True),
        ("all", "PUBLISH", "anything", True),
        ("none", "SUBSCRIBE", "news.sport", False),
        ("none", "PSUBSCRIBE", "news.*", False),
        ("none", "PUBLISH", "news.sport", False),
    ]
    for user, cmd, name, allowed in cases:
        c = authed(port, user, users[user])
        got = c.call(cmd, name, "hello") if cmd == "PUBLISH" else c.call(cmd, name)
        if allowed and cmd == "PUBLISH":
            # The receiver count depends on subscribers of earlier cases still closing.
            want = got if len(got) == 1 and got[0][:1] == ":" else [":<n>"]
        elif allowed:
            want = ok(cmd.lower(), name, 1)
        else:
            want = ["-" + NOPERM_CHANNELS]
        check(got == want, "%s: %s %s %s (got %r)" % (user, cmd, name,
                                                      "allowed" if allowed else "refused", got))
        c.close()
    # A refused SUBSCRIBE of several names subscribes none of them.
    c = authed(port, "glob", users["glob"])
    check(c.call("SUBSCRIBE", "news.a", "weather") == ["-" + NOPERM_CHANNELS],
          "SUBSCRIBE with one refused name refused whole")
    check(c.call("PING") == ["+PONG"], "and the connection is not subscribed")
    c.close()
    # Sharded pub/sub is not served: no rule can be bypassed through it.
    for user in users:
        for cmd in (["SSUBSCRIBE", "news.sport"], ["SPUBLISH", "news.sport", "m"]):
            got = cli(port, *cmd, user=user, password=users[user])
            check("Command is not available: '%s'" % cmd[0] in got,
                  "%s: %s is not served: %r" % (user, cmd[0], got))


def check_throttle_cleared(port):
    # Refused requests before AUTH mark the connection; a successful AUTH clears the mark, so
    # the commands after it are not delayed (before, each waited 0.5 s, 1 s, 2 s ...).
    c = Conn(port)
    for _ in range(6):
        c.send("PING")
    for _ in range(6):
        r = c.reply()
        check(r[0].startswith("-NOAUTH"), "PING before AUTH refused: %r" % r)
    check(c.call("AUTH", PASSWORD) == ["+OK"], "AUTH after the refusals")
    t0 = time.monotonic()
    for i in range(3):
        check(c.call("ECHO", str(i)) == ["$1", str(i)], "ECHO after AUTH")
    elapsed = time.monotonic() - t0
    # Throttled, the three would take 0.5 + 1 + 2 s; a loaded machine still answers in far less.
    check(elapsed < 1.0, "commands after a successful AUTH are not throttled (%.2fs)" % elapsed)
    c.close()


def blocked_count(port):
    return sum(1 for l in cli(port, "CLIENT", "LIST").splitlines() if l.endswith(" flags=b"))


def check_blocked_flag(port):
    check(blocked_count(port) == 0, "no client is blocked at first")
    waiter = authed(port)
    waiter.send("BLPOP", "flagq", "0")
    check(wait_for(lambda: blocked_count(port) == 1), "CLIENT LIST shows the waiting BLPOP (b)")
    check(cli(port, "RPUSH", "flagq", "x") == "1", "RPUSH wakes it")
    check(waiter.reply() == ["*2", "$5", "flagq", "$1", "x"], "BLPOP served")
    check(wait_for(lambda: blocked_count(port) == 0), "and the flag is gone")
    waiter.close()


def main():
    p = kvtest.start(PASSWORD)
    try:
        port = p.port
        check(port > 0, "kvserver --port 0 printed the port it got (%d)" % port)
        check_huge_bulk(port)
        check_names(port)
        check_channel_rights(port)
        check_blocked_flag(port)
        check_throttle_cleared(port)
    finally:
        kvtest.stop(p, must_exit_cleanly=True)
    finish()


if __name__ == "__main__":
    main()
