#!/usr/bin/env python3
"""End-to-end checks of the list commands and of blocking through tools/kvserver, with redis-cli
on 127.0.0.1.

Starts kvserver on a free port with a data directory whose server info file has keyspace
notifications switched on (the flags the server keeps across restarts), waits for "ready", and
always stops it. Blocking clients are started in a known order: each one's connection is seen
in CLIENT LIST, and given a moment to send its command, before the next starts."""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-lists"
WRONGTYPE = "(error) WRONGTYPE Operation against a key holding the wrong kind of value"

# Notification classes: K keyspace, E keyevent, g generic, $ string, l list, n new key.
NOTIFY_FLAGS = 1 | 2 | 4 | 8 | 16 | 8192


# ---- the server info file: CRC-32C (big-endian) over a self-describing record ----

def start(data_dir):
    return kvtest.start(PASSWORD, "--data-dir", data_dir)


stop = kvtest.stop




# ---- server and clients ----

def base(port):
    # --no-raw: the formatted replies, which tell a nil from an empty string or an empty array.
    return ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "--no-raw"]


def cli(port, *args, stdin=None):
    out = subprocess.run(base(port) + list(args), input=stdin, capture_output=True, timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want):
    got = cli(port, *args)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args), want, got))


class LineReader:
    """Reads a long-running redis-cli's output lines on a thread, so a wait can time out."""

    def __init__(self, port, *args):
        self.p = subprocess.Popen(["redis-cli", "-p", str(port), "--no-auth-warning", "-a",
                                   PASSWORD] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self.p.kill()
        self.p.wait()


def connections(port):
    """Open connections other than the asking one."""
    return len(cli(port, "CLIENT", "LIST").splitlines()) - 1


def blocked(port):
    """Connections whose blocking command waits (flag b in CLIENT LIST)."""
    return sum(1 for l in cli(port, "CLIENT", "LIST").splitlines() if l.endswith(" flags=b"))


def start_blocked(port, args):
    """Starts a blocking command on its own connection and waits until the command waits."""
    before = blocked(port)
    p = subprocess.Popen(base(port) + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    check(kvtest.wait_for(lambda: blocked(port) > before), "%s waits" % " ".join(args))
    return p


def reply_of(p, timeout=10):
    try:
        out, _ = p.communicate(timeout=timeout)
        return out.strip()
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "<no reply within %ss>" % timeout


# ---- the checks ----

def check_arrival_order(port):
    waiters = [start_blocked(port, ["BLPOP", "q", "0"]) for _ in range(3)]
    expect(port, ["RPUSH", "q", "a", "b"], "(integer) 2")
    check(reply_of(waiters[0]) == '1) "q"\n2) "a"', "first BLPOP client gets a")
    check(reply_of(waiters[1]) == '1) "q"\n2) "b"', "second BLPOP client gets b")
    # Both served replies are in: the push is done, and only the third may still wait.
    check(kvtest.wait_for(lambda: blocked(port) == 1) and waiters[2].poll() is None,
          "third BLPOP client still waits after the push of two")
    expect(port, ["LLEN", "q"], "(integer) 0")
    expect(port, ["LPUSH", "q", "c"], "(integer) 1")
    check(reply_of(waiters[2]) == '1) "q"\n2) "c"', "third BLPOP client is served by the next push")
    expect(port, ["LLEN", "q"], "(integer) 0")


def check_timeouts_and_transactions(port):
    t0 = time.monotonic()
    got = cli(port, "BLPOP", "q", "0.1")
    took = time.monotonic() - t0
    check(got == "(nil)", "BLPOP q 0.1 on an empty list -> (nil) (got %r)" % got)
    check(0.1 <= took < 5, "BLPOP q 0.1 answers after about 100 ms (took %.3f s)" % took)
    expect(port, ["BLMPOP", "0.1", "1", "q", "LEFT"], "(nil)")
    expect(port, ["BLPOP", "q", "-1"], "(error) ERR timeout is negative")
    expect(port, ["BLPOP", "q", "abc"], "(error) ERR timeout is not a number or out of range")

    # Inside MULTI a blocking command never waits: EXEC answers the time-out reply at once.
    t0 = time.monotonic()
    got = cli(port, stdin=b"MULTI\nBLPOP empty 0\nBLMOVE empty d LEFT LEFT 0\nEXEC\n")
    took = time.monotonic() - t0
    check(got == "OK\nQUEUED\nQUEUED\n1) (nil)\n2) (nil)",
          "MULTI BLPOP/BLMOVE on an empty list: EXEC gives nils (got %r)" % got)
    check(took < 5, "EXEC of a blocking command does not wait (took %.3f s)" % took)


def watch_then(port, key, conflict):
    """WATCH key on one connection, run `conflict` (or nothing) from another, then MULTI/EXEC."""
    w = subprocess.Popen(base(port), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    w.stdin.write("WATCH %s\n" % key)
    w.stdin.flush()
    first = w.stdout.readline().strip()
    if conflict:
        cli(port, *conflict)
    out, _ = w.communicate("MULTI\nRPUSH %s mine\nEXEC\n" % key, timeout=30)
    return first, out.strip()


def check_watch(port):
    cli(port, "SET", "w", "1")
    first, out = watch_then(port, "w", ["SET", "w", "2"])
    check(first == "OK" and out == "OK\nQUEUED\n(nil)",
          "WATCH w, SET w elsewhere: EXEC is null (got %r %r)" % (first, out))
    expect(port, ["GET", "w"], '"2"')

    cli(port, "RPUSH", "wl", "a")
    first, out = watch_then(port, "wl", ["LPUSH", "wl", "other"])
    check(out == "OK\nQUEUED\n(nil)", "WATCH wl, LPUSH wl elsewhere: EXEC is null (got %r)" % out)
    expect(port, ["LRANGE", "wl", "0", "-1"], '1) "other"\n2) "a"')

    first, out = watch_then(port, "wl", None)
    check(out == "OK\nQUEUED\n1) (integer) 3", "WATCH wl without a conflict: EXEC runs (got %r)"
          % out)


def check_notifications(port):
    sub = LineReader(port, "PSUBSCRIBE", "__key*@0__:*")
    try:
        head = [sub.next() for _ in range(3)]
        check(head == ["psubscribe", "__key*@0__:*", "1"], "PSUBSCRIBE confirmed (got %r)" % head)
        cli(port, "SET", "nk", "v")
        cli(port, "LPUSH", "nl", "a")
        cli(port, "RPOP", "nl")
        want = [
            ("__keyspace@0__:nk", "new"), ("__keyevent@0__:new", "nk"),
            ("__keyspace@0__:nk", "set"), ("__keyevent@0__:set", "nk"),
            ("__keyspace@0__:nl", "new"), ("__keyevent@0__:new", "nl"),
            ("__keyspace@0__:nl", "lpush"), ("__keyevent@0__:lpush", "nl"),
            ("__keyspace@0__:nl", "rpop"), ("__keyevent@0__:rpop", "nl"),
            ("__keyspace@0__:nl", "del"), ("__keyevent@0__:del", "nl"),
        ]
        got = []
        for _ in want:
            msg = [sub.next() for _ in range(4)]
            if None in msg or msg[0] != "pmessage" or msg[1] != "__key*@0__:*":
                got.append(tuple(msg))
                break
            got.append((msg[2], msg[3]))
        check(got == want, "SET, LPUSH, RPOP notify in order (got %r)" % got)
    finally:
        sub.close()


def check_list_commands(port):
    steps = [
        (["RPUSH", "r", "a", "b", "c"], "(integer) 3"),
        (["LPUSH", "r", "z"], "(integer) 4"),
        (["LRANGE", "r", "0", "-1"], '1) "z"\n2) "a"\n3) "b"\n4) "c"'),
        (["LRANGE", "r", "5", "2"], "(empty array)"),
        (["LPOP", "r", "2"], '1) "z"\n2) "a"'),
        (["LPOP", "r", "0"], "(empty array)"),
        (["LPOP", "none", "2"], "(nil)"),
        (["LPOP", "r", "-1"], "(error) ERR index out of range"),
        (["LINSERT", "r", "BEFORE", "c", "x"], "(integer) 3"),
        (["LINSERT", "r", "after", "nope", "x"], "(integer) -1"),
        (["LINSERT", "r", "SIDEWAYS", "c", "x"], "(error) ERR syntax error"),
        (["RPUSH", "r", "x", "x"], "(integer) 5"),
        (["LRANGE", "r", "0", "-1"], '1) "b"\n2) "x"\n3) "c"\n4) "x"\n5) "x"'),
        (["LPOS", "r", "x"], "(integer) 1"),
        (["LPOS", "r", "x", "RANK", "-1"], "(integer) 4"),
        (["LPOS", "r", "x", "COUNT", "0"], "1) (integer) 1\n2) (integer) 3\n3) (integer) 4"),
        (["LPOS", "r", "x", "RANK", "0"], "(error) ERR index out of range"),
        (["LREM", "r", "-2", "x"], "(integer) 2"),
        (["LRANGE", "r", "0", "-1"], '1) "b"\n2) "x"\n3) "c"'),
        (["LTRIM", "r", "0", "1"], "OK"),
        (["LRANGE", "r", "0", "-1"], '1) "b"\n2) "x"'),
        (["LINDEX", "r", "-1"], '"x"'),
        (["LSET", "r", "0", "B"], "OK"),
        (["LSET", "none", "0", "B"], "(error) ERR no such key"),
        (["LMOVE", "r", "d", "LEFT", "RIGHT"], '"B"'),
        (["BLMOVE", "r", "d", "RIGHT", "LEFT", "0"], '"x"'),
        (["LLEN", "r"], "(integer) 0"),
        (["LRANGE", "d", "0", "-1"], '1) "x"\n2) "B"'),
        (["BLMOVE", "r", "d", "LEFT", "LEFT", "0.1"], "(nil)"),
        (["LMPOP", "2", "none", "d", "RIGHT", "COUNT", "5"], '1) "d"\n2) 1) "B"\n   2) "x"'),
        (["LMPOP", "0", "d", "LEFT"], "(error) ERR numkeys should be greater than 0"),
        (["LLEN", "d"], "(integer) 0"),
        (["SET", "s", "v"], "OK"),
        (["LPUSH", "s", "a"], WRONGTYPE),
        (["LRANGE", "s", "0", "-1"], WRONGTYPE),
        (["RPUSH", "src", "item"], "(integer) 1"),
        (["LMOVE", "src", "s", "LEFT", "LEFT"], WRONGTYPE),
        (["LRANGE", "src", "0", "-1"], '1) "item"'),
        (["GET", "s"], '"v"'),
    ]
    for args, want in steps:
        expect(port, args, want)

    # A push wakes a BLMOVE waiting on its source; the moved item lands on the destination.
    mover = start_blocked(port, ["BLMOVE", "empty", "dst", "LEFT", "RIGHT", "0"])
    expect(port, ["RPUSH", "empty", "m"], "(integer) 1")
    check(reply_of(mover) == '"m"', "a waiting BLMOVE is woken by a push onto its source")
    expect(port, ["LRANGE", "dst", "0", "-1"], '1) "m"')


def main():
    data_dir = tempfile.mkdtemp(prefix="zv-lists-e2e-")
    try:
        with open(os.path.join(data_dir, "info"), "wb") as f:
            f.write(kvtest.info_file(NOTIFY_FLAGS))
        p = start(data_dir)
        port = p.port
        try:
            check_arrival_order(port)
            check_timeouts_and_transactions(port)
            check_watch(port)
            check_notifications(port)
            check_list_commands(port)
        finally:
            stop(p)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
