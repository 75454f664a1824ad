#!/usr/bin/env python3
"""End-to-end checks of the key-value engine through tools/kvserver, with redis-cli and raw
sockets on 127.0.0.1. Starts kvserver on a free port, waits for "ready", always stops it."""

import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-pass"


def start(*extra):
    return kvtest.start(PASSWORD, *extra)


def stop(p):
    kvtest.stop(p, must_exit_cleanly=True)


def cli(port, *args, auth=True, resp3=False):
    cmd = ["redis-cli", "-p", str(port), "--no-auth-warning"]
    if auth:
        cmd += ["-a", PASSWORD]
    if resp3:
        cmd += ["-3"]
    out = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=10)
    return (out.stdout + out.stderr).strip()


class Conn:
    """A raw RESP connection."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def send(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.s.sendall(out)

    def _line(self):
        while b"\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read(self):
        line = self._line()
        t, rest = line[:1], line[1:]
        if t in (b"+", b"-", b":", b"_", b"#", b","):
            return (t.decode(), rest.decode())
        if t == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode(errors="replace")
        if t in (b"*", b">", b"%"):
            n = int(rest)
            if n < 0:
                return None
            if t == b"%":
                n *= 2
            return [self.read() for _ in range(n)]
        raise ValueError("bad reply %r" % line)

    def call(self, *args):
        self.send(*args)
        return self.read()

    def close(self):
        self.s.close()


def authed(port):
    c = Conn(port)
    assert c.call("AUTH", PASSWORD) == ("+", "OK")
    return c


def run(port):
    # Authentication and unknown commands.
    out = cli(port, "GET", "k", auth=False)
    check(re.match(r"NOAUTH Authentication required\. See https://\S+ for details$", out),
          "unauthenticated GET gives NOAUTH with its link: " + out)
    c = Conn(port)
    check(c.call("AUTH", "bad") ==
          ("-", "WRONGPASS invalid username-password pair or user is disabled"), "AUTH bad")
    c.close()
    out = cli(port, "FOO")
    check(re.match(r"ERR Command is not available: 'FOO'\. See \S+ for details$", out),
          "unknown command after AUTH: " + out)
    out = cli(port, "HELLO", "3")
    check(out.split("\n")[:6] == ["server redis", "version 8.4.0", "proto 3", "id 1",
                                  "mode standalone", "role master"], "HELLO 3 map: %r" % out)
    c = authed(port)
    hello = c.call("HELLO", "3")
    check(hello == ["server", "redis", "version", "8.4.0", "proto", (":", "3"), "id", (":", "1"),
                    "mode", "standalone", "role", "master", "modules", []], "HELLO 3 over RESP3")
    c.close()
    check(cli(port, "HELLO", "4") == "NOPROTO unsupported protocol version", "HELLO 4")
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(("AUTH %s\r\nPING\r\nECHO x\r\n" % PASSWORD).encode())
    want = b"+OK\r\n+PONG\r\n$1\r\nx\r\n"
    got = b""
    deadline = time.time() + 5
    while len(got) < len(want) and time.time() < deadline:
        got += s.recv(1024)
    s.close()
    check(got == want, "inline AUTH, PING, ECHO: %r" % got)

    # SELECT and transactions.
    check(cli(port, "SELECT", "1") == "ERR Only 0th database is supported! Selected DB: 1",
          "SELECT 1 refused")
    check(cli(port, "SELECT", "00") == "OK", "SELECT 00")
    c = authed(port)
    check(c.call("MULTI") == ("+", "OK"), "MULTI")
    check(c.call("MULTI") == ("-", "ERR MULTI calls can not be nested"), "nested MULTI refused")
    check(c.call("PING") == ("+", "QUEUED"), "PING queued")
    check(c.call("PING", "a", "b")[0] == "-", "bad command in MULTI refused")
    check(c.call("EXEC") == ("-", "EXECABORT Transaction discarded because of previous errors"),
          "EXECABORT")
    c.call("MULTI")
    c.call("ECHO", "e")
    check(c.call("EXEC") == ["e"], "EXEC runs the queue")
    c.call("MULTI")
    check(c.call("RESET") == ("+", "RESET"), "RESET inside MULTI")
    check(c.call("PING")[1].startswith("NOAUTH"), "RESET drops authentication")
    c.close()

    # Pub/sub in RESP2 and RESP3.
    sub = authed(port)
    check(sub.call("SUBSCRIBE", "ch") == ["subscribe", "ch", (":", "1")], "SUBSCRIBE RESP2")
    check(sub.call("PING") == ["pong", ""], "PING while subscribed (RESP2)")
    r = sub.call("ECHO", "x")
    check(r == ("-", "ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are allowed in this "
                "context"), "subscribed-context refusal")
    sub3 = authed(port)
    sub3.call("HELLO", "3")
    check(sub3.call("PSUBSCRIBE", "c*") == ["psubscribe", "c*", (":", "1")], "PSUBSCRIBE RESP3")
    check(sub3.call("PING") == ("+", "PONG"), "PING while subscribed (RESP3)")
    check(sub3.call("ECHO", "y") == "y", "RESP3 subscriber runs other commands")
    check(cli(port, "PUBLISH", "ch", "hello") == "2", "PUBLISH reaches both")
    check(sub.read() == ["message", "ch", "hello"], "message pushed (RESP2)")
    check(sub3.read() == ["pmessage", "c*", "ch", "hello"], "pmessage pushed (RESP3)")
    check(sub.call("UNSUBSCRIBE") == ["unsubscribe", "ch", (":", "0")], "UNSUBSCRIBE")
    check(sub.call("ECHO", "back") == "back", "left subscribed mode")
    sub.close()
    sub3.close()

    # MONITOR lines, with AUTH redacted.
    mon = authed(port)
    check(mon.call("MONITOR") == ("+", "OK"), "MONITOR")
    cli(port, "SET", "k", "v")
    lines = []
    deadline = time.time() + 5
    while time.time() < deadline and not any('"SET"' in l for l in lines):
        r = mon.read()
        lines.append(r[1] if isinstance(r, tuple) else str(r))
    auth_line = next((l for l in lines if '"AUTH"' in l), "")
    set_line = next((l for l in lines if '"SET"' in l), "")
    check(re.match(r'^\d+\.\d{6} \[0 127\.0\.0\.1:\d+\] "SET" "k" "v"$', set_line),
          "MONITOR line: " + set_line)
    check(auth_line.endswith('"AUTH" "(redacted)"'), "AUTH redacted: " + auth_line)
    mon.close()

    # A network connection keeps its real peer address: the pragma that fills in an address is
    # refused before authentication, and CLIENT LIST still shows 127.0.0.1.
    c = Conn(port)
    r = c.call("__PRAGMA__", "CLIENTSETADDR", "10.9.8.7:1", "10.9.8.7:2")
    check(isinstance(r, tuple) and r[0] == "-" and "Command is not available" in r[1],
          "CLIENTSETADDR refused on a network connection: %r" % (r,))
    check(c.call("AUTH", PASSWORD) == ("+", "OK"), "AUTH after the refused pragma")
    lst = c.call("CLIENT", "LIST")
    check(isinstance(lst, str) and "10.9.8.7" not in lst and "addr=127.0.0.1:" in lst,
          "the peer address stays the real one: %r" % lst)
    c.close()

    # CLIENT SETNAME / LIST.
    c = authed(port)
    check(c.call("CLIENT", "SETNAME", "e2e-client") == ("+", "OK"), "CLIENT SETNAME")
    lst = c.call("CLIENT", "LIST")
    check(isinstance(lst, str) and re.search(r"id=\d+ addr=127\.0\.0\.1:\d+ .*name=e2e-client", lst),
          "CLIENT LIST line: %r" % lst)
    check(c.call("CLIENT", "GETNAME") == "e2e-client", "CLIENT GETNAME")
    c.close()


def run_max_clients():
    p = start("--max-clients", "2")
    port = p.port
    try:
        a, b = authed(port), authed(port)
        c = Conn(port)
        try:
            c.send("PING")
            r = c.read()
        except (EOFError, ConnectionError, socket.timeout):
            r = None
        check(isinstance(r, tuple) and r[0] == "-" and "max" in r[1].lower(),
              "MaxClients refuses the next connection: %r" % (r,))
        a.close()
        b.close()
        c.close()
    finally:
        stop(p)


def main():
    p = start()
    port = p.port
    try:
        run(port)
    finally:
        stop(p)
    run_max_clients()
    finish()


if __name__ == "__main__":
    main()
