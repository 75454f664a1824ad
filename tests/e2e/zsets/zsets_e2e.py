#!/usr/bin/env python3
"""End-to-end checks of the sorted-set commands through tools/kvserver, with redis-cli on
127.0.0.1: option refusals with their exact texts, reply shapes in protocols 2 and 3, the range
forms, combinations, scan, ranks, pops, a blocked BZPOPMIN served by ZINCRBY, and keyspace
notifications.

Starts kvserver on a free port with a data directory whose server info file has keyspace
notifications switched on, waits for "ready", and always stops it."""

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

PASSWORD = "e2e-zsets"
WRONGTYPE = "(error) WRONGTYPE Operation against a key holding the wrong kind of value"

# Notification classes: K keyspace, E keyevent, g generic, z sorted set, n new key.
NOTIFY_FLAGS = 1 | 2 | 4 | 128 | 8192




def base(port, proto=2):
    # --no-raw: the formatted replies, which tell a nil from an empty string or an empty array.
    args = ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "--no-raw"]
    return args + (["-3"] if proto == 3 else [])


def cli(port, *args, stdin=None, proto=2):
    out = subprocess.run(base(port, proto) + list(args), input=stdin, capture_output=True,
                         timeout=30)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want, proto=2):
    got = cli(port, *args, proto=proto)
    check(got == want, "%s%s -> %r (got %r)" % ("[resp3] " if proto == 3 else "", " ".join(args),
                                               want, got))


def lines(*items):
    return "\n".join(items)


def numbered(*items):
    return "\n".join('%d) %s' % (i + 1, v) for i, v in enumerate(items))


def check_adds_and_refusals(port):
    expect(port, ["ZADD", "z", "NX", "GT", "1", "a"],
           "(error) ERROR GT, LT, and/or NX options at the same time are not compatible")
    expect(port, ["ZADD", "z", "GT", "LT", "1", "a"],
           "(error) ERROR GT, LT, and/or NX options at the same time are not compatible")
    expect(port, ["ZADD", "z", "NX", "XX", "1", "a"],
           "(error) ERR XX and NX options at the same time are not compatible")
    expect(port, ["ZADD", "z", "1e400", "a"], "(error) ERR value is not a valid float")
    expect(port, ["ZADD", "z", "nan", "a"], "(error) ERR value is not a valid float")
    expect(port, ["ZADD", "z", "1", "a", "2"], "(error) ERR syntax error")
    expect(port, ["ZADD", "z", "NX"], "(error) ERR wrong number of arguments for 'zadd' command")
    expect(port, ["ZADD", "z", "INCR", "1", "a", "2", "b"],
           "(error) ERR INCR option supports a single increment-element pair")
    expect(port, ["ZCARD", "z"], "(integer) 0")
    expect(port, ["ZADD", "z", "1", "a", "2", "a"], "(integer) 1")
    expect(port, ["ZSCORE", "z", "a"], '"2"')
    expect(port, ["ZADD", "z", "GT", "CH", "0", "a"], "(integer) 0")
    expect(port, ["ZADD", "z", "XX", "1", "new"], "(integer) 0")
    expect(port, ["ZADD", "z", "CH", "5", "a", "3", "b"], "(integer) 2")
    expect(port, ["ZADD", "z", "INCR", "NX", "1", "a"], "(nil)")
    expect(port, ["ZADD", "z", "INCR", "1.5", "a"], '"6.5"')
    expect(port, ["ZINCRBY", "z", "-0.5", "a"], '"6"')
    expect(port, ["ZADD", "z", "-inf", "low"], "(integer) 1")
    expect(port, ["ZSCORE", "z", "low"], '"-inf"')
    expect(port, ["ZMSCORE", "z", "a", "nope", "b"], numbered('"6"', "(nil)", '"3"'))
    expect(port, ["ZMSCORE", "none", "a", "b", "c"], numbered("(nil)", "(nil)", "(nil)"))
    # +inf plus -inf has no place in a sorted set: refused, nothing changes.
    expect(port, ["ZADD", "inf", "+inf", "m"], "(integer) 1")
    expect(port, ["ZINCRBY", "inf", "-inf", "m"], "(error) ERR value is not a valid float")
    expect(port, ["ZADD", "inf", "INCR", "-inf", "m"], "(error) ERR value is not a valid float")
    expect(port, ["ZSCORE", "inf", "m"], '"inf"')
    cli(port, "SET", "str", "v")
    expect(port, ["ZADD", "str", "1", "a"], WRONGTYPE)
    expect(port, ["ZRANGE", "str", "0", "-1"], WRONGTYPE)
    expect(port, ["ZCOUNT", "z", "(1", "(1"], "(integer) 0")
    expect(port, ["ZCOUNT", "z", "", "5"], "(integer) 1")
    expect(port, ["ZCOUNT", "z", "x", "5"], "(error) ERR min or max is not a float")
    expect(port, ["ZLEXCOUNT", "z", "-", "+"], "(integer) 3")
    expect(port, ["ZLEXCOUNT", "z", "a", "b"], "(error) ERR min or max not valid string range item")


def check_reply_shapes(port):
    cli(port, "ZADD", "s", "1", "a", "2", "b")
    expect(port, ["ZRANGE", "s", "0", "-1", "WITHSCORES"], numbered('"a"', '"1"', '"b"', '"2"'))
    expect(port, ["ZRANGE", "s", "0", "-1", "WITHSCORES"],
           lines('1) 1) "a"', '   2) (double) 1', '2) 1) "b"', '   2) (double) 2'), proto=3)
    expect(port, ["ZRANGE", "s", "0", "-1"], numbered('"a"', '"b"'), proto=3)
    expect(port, ["ZPOPMAX", "s"], lines('1) "b"', '2) (double) 2'), proto=3)
    expect(port, ["ZPOPMAX", "s", "1"], lines('1) 1) "a"', '   2) (double) 1'), proto=3)
    expect(port, ["ZPOPMIN", "s"], "(empty array)")
    cli(port, "ZADD", "s", "0.1", "x")
    expect(port, ["ZSCORE", "s", "x"], '"0.10000000000000001"')
    expect(port, ["ZSCORE", "s", "x"], "(double) 0.10000000000000001", proto=3)


def check_ranges(port):
    cli(port, "ZADD", "r", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e")
    expect(port, ["ZRANGE", "r", "(1", "3", "BYSCORE"], numbered('"b"', '"c"'))
    expect(port, ["ZRANGE", "r", "5", "1", "BYSCORE"], "(empty array)")
    expect(port, ["ZRANGE", "r", "4", "2", "BYSCORE", "REV"], numbered('"d"', '"c"', '"b"'))
    expect(port, ["ZRANGE", "r", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "2"],
           numbered('"b"', '"c"'))
    expect(port, ["ZRANGE", "r", "0", "-1", "LIMIT", "1", "2"], numbered('"b"', '"c"'))
    expect(port, ["ZRANGE", "r", "0", "-1", "LIMIT", "0", "0"], "(empty array)")
    big = "9223372036854775807"
    expect(port, ["ZRANGE", "r", big, big], "(empty array)")
    expect(port, ["ZRANGE", "r", "-inf", "+inf", "BYSCORE", "LIMIT", big, "1"], "(empty array)")
    expect(port, ["ZRANGE", "r", "0", "-1", "LIMIT", big, big], "(empty array)")
    expect(port, ["ZRANGE", "r", "+", "-", "BYLEX", "REV", "LIMIT", "1", big],
           numbered('"d"', '"c"', '"b"', '"a"'))
    expect(port, ["ZRANGE", "r", "0", "1", "REV"], numbered('"e"', '"d"'))
    # By name the scores do not matter.
    cli(port, "ZADD", "lex", "3", "a", "1", "b", "2", "c", "0", "d")
    expect(port, ["ZRANGE", "lex", "[a", "(c", "BYLEX"], numbered('"a"', '"b"'))
    expect(port, ["ZRANGE", "lex", "[a", "(c", "BYLEX", "WITHSCORES"],
           numbered('"a"', '"3"', '"b"', '"1"'))
    expect(port, ["ZRANGE", "lex", "+", "-", "BYLEX", "REV", "LIMIT", "1", "2"],
           numbered('"c"', '"b"'))
    expect(port, ["ZRANGEBYLEX", "lex", "-", "[b"], numbered('"a"', '"b"'))
    expect(port, ["ZREVRANGEBYLEX", "lex", "[c", "-"], numbered('"c"', '"b"', '"a"'))
    expect(port, ["ZRANGEBYSCORE", "r", "2", "4", "WITHSCORES", "LIMIT", "0", "1"],
           numbered('"b"', '"2"'))
    expect(port, ["ZREVRANGEBYSCORE", "r", "+inf", "(4"], numbered('"e"'))
    expect(port, ["ZREVRANGE", "r", "0", "1", "WITHSCORES"],
           numbered('"e"', '"5"', '"d"', '"4"'))
    expect(port, ["ZREVRANGE", "r", "0", "-1", "FOO"],
           "(error) ERR wrong number of arguments for 'zrevrange' command")
    expect(port, ["ZRANGE", "r", "0", "-1", "BYSCORE", "BYLEX"], "(error) ERR syntax error")
    expect(port, ["ZRANGE", "r", "a", "1"], "(error) ERR value is not an integer or out of range")
    expect(port, ["ZRANGE", "r", "nan", "1", "BYSCORE"], "(error) ERR min or max is not a float")
    expect(port, ["ZRANGE", "r", "a", "b", "BYLEX"],
           "(error) ERR min or max not valid string range item")
    expect(port, ["ZRANGESTORE", "dst", "r", "0", "-1", "WITHSCORES"], "(error) ERR syntax error")
    expect(port, ["ZRANGESTORE", "dst", "r", "1", "3", "BYSCORE"], "(integer) 3")
    expect(port, ["ZRANGE", "dst", "0", "-1", "WITHSCORES"],
           numbered('"a"', '"1"', '"b"', '"2"', '"c"', '"3"'))
    expect(port, ["ZRANGESTORE", "dst", "missing", "0", "-1"], "(integer) 0")
    expect(port, ["ZCARD", "dst"], "(integer) 0")
    cli(port, "SET", "was-string", "v")
    expect(port, ["ZRANGESTORE", "was-string", "r", "0", "0"], "(integer) 1")
    expect(port, ["ZRANGE", "was-string", "0", "-1"], numbered('"a"'))
    # Removals.
    expect(port, ["ZREMRANGEBYRANK", "r", "5", "10"], "(integer) 0")
    expect(port, ["ZREMRANGEBYSCORE", "r", "(1", "2"], "(integer) 1")
    expect(port, ["ZREMRANGEBYLEX", "r", "[c", "[d"], "(integer) 2")
    expect(port, ["ZREM", "r", "a", "nope"], "(integer) 1")
    expect(port, ["ZREMRANGEBYRANK", "r", "0", "-1"], "(integer) 1")
    expect(port, ["ZCARD", "r"], "(integer) 0")


def check_combinations(port):
    cli(port, "ZADD", "ca", "1", "x", "2", "y")
    cli(port, "ZADD", "cb", "3", "y", "4", "z")
    expect(port, ["ZUNION", "2", "ca", "cb", "WITHSCORES"],
           numbered('"x"', '"1"', '"z"', '"4"', '"y"', '"5"'))
    expect(port, ["ZINTER", "2", "ca", "cb", "WITHSCORES"], numbered('"y"', '"5"'))
    expect(port, ["ZINTER", "2", "ca", "cb", "AGGREGATE", "MIN", "WITHSCORES"],
           numbered('"y"', '"2"'))
    expect(port, ["ZINTER", "2", "ca", "cb", "WEIGHTS", "2", "1", "WITHSCORES"],
           numbered('"y"', '"7"'))
    expect(port, ["ZDIFF", "2", "ca", "cb"], numbered('"x"'))
    expect(port, ["ZDIFF", "2", "cb", "ca", "WITHSCORES"], numbered('"z"', '"4"'))
    expect(port, ["ZINTERCARD", "2", "ca", "cb"], "(integer) 1")
    expect(port, ["ZINTERCARD", "2", "ca", "ca", "LIMIT", "1"], "(integer) 1")
    expect(port, ["ZUNIONSTORE", "cu", "2", "ca", "cb", "WEIGHTS", "1", "2", "AGGREGATE", "MAX"],
           "(integer) 3")
    expect(port, ["ZRANGE", "cu", "0", "-1", "WITHSCORES"],
           numbered('"x"', '"1"', '"y"', '"6"', '"z"', '"8"'))
    expect(port, ["ZUNIONSTORE", "cu2", "2", "ca", "ca", "WEIGHTS", "1", "2"], "(integer) 2")
    expect(port, ["ZRANGE", "cu2", "0", "-1", "WITHSCORES"],
           numbered('"x"', '"4"', '"y"', '"8"'))
    expect(port, ["ZINTERSTORE", "cu2", "2", "ca", "missing"], "(integer) 0")
    expect(port, ["ZCARD", "cu2"], "(integer) 0")
    expect(port, ["ZDIFFSTORE", "cd", "2", "ca", "cb"], "(integer) 1")
    expect(port, ["ZUNION", "0", "ca"], "(error) ERR at least 1 input key is needed for ZUNION")
    expect(port, ["ZUNION", "3", "ca", "cb"], "(error) ERR syntax error")
    expect(port, ["ZUNION", "2", "ca", "cb", "WEIGHTS", "1"], "(error) ERR syntax error")
    expect(port, ["ZUNION", "2", "ca", "cb", "WEIGHTS", "1", "nan"],
           "(error) ERR value is not a valid float")
    expect(port, ["ZUNION", "2", "ca", "cb", "AGGREGATE", "AVG"],
           "(error) ERR invalid aggregate: avg")
    expect(port, ["ZUNIONSTORE", "cu", "2", "ca", "cb", "WITHSCORES"], "(error) ERR syntax error")
    expect(port, ["ZDIFF", "2", "ca", "cb", "WITHSCORES", "EXTRA"], "(error) ERR syntax error")
    cli(port, "RPUSH", "plain", "x")
    expect(port, ["ZUNIONSTORE", "cu", "2", "ca", "plain"], WRONGTYPE)
    cli(port, "SET", "strk", "v")
    expect(port, ["ZINTER", "2", "ca", "strk"], WRONGTYPE)
    # A weight of 0 on an infinite score gives NaN: the storing form stores nothing.
    cli(port, "ZADD", "ci", "+inf", "m")
    expect(port, ["ZUNIONSTORE", "cu", "1", "ci", "WEIGHTS", "0"],
           "(error) ERR value is not a valid float")
    expect(port, ["ZCARD", "cu"], "(integer) 3")


def check_scan_ranks_pops(port):
    members = []
    for i in range(25):
        members += [str(i), "m%02d" % i]
    cli(port, "ZADD", "sc", *members)
    got = cli(port, "ZSCAN", "sc", "0")
    rows = got.splitlines()
    check(rows[0] == '1) "10"', "ZSCAN sc 0 -> cursor 10 (got %r)" % rows[0])
    check(len(rows) == 21 and rows[1] == '2)  1) "m00"' and rows[2] == '    2) "0"',
          "ZSCAN sc 0 -> ten members with their scores (got %r)" % rows[:3])
    cursor, calls, seen = "0", 0, set()
    while True:
        calls += 1
        out = cli(port, "--raw", "ZSCAN", "sc", cursor).splitlines()
        cursor = out[0]
        seen.update(out[1::2])
        if cursor == "0" or calls > 5:
            break
    check(calls == 3 and len(seen) == 25, "a 25-member ZSCAN ends after three calls (%d, %d)"
          % (calls, len(seen)))
    expect(port, ["ZSCAN", "sc", "30"], lines('1) "0"', "2) (empty array)"))
    check(cli(port, "ZSCAN", "sc", "0", "COUNT", "0").splitlines()[0] == '1) "10"',
          "ZSCAN COUNT 0 pages by 10")
    # A pattern that gives no expression matches nothing; a visit stops after 1000 members.
    expect(port, ["ZSCAN", "sc", "0", "MATCH", "["], lines('1) "0"', "2) (empty array)"))
    many = []
    for i in range(3000):
        many += [str(i), "x%04d" % i]
    cli(port, "ZADD", "big", *many)
    expect(port, ["ZSCAN", "big", "0", "MATCH", "nothing*"], lines('1) "1000"', "2) (empty array)"))
    check(len(cli(port, "--raw", "ZSCAN", "big", "0", "COUNT", "5000").splitlines()) == 2001,
          "ZSCAN COUNT 5000 pages by 1000")
    expect(port, ["ZSCAN", "sc", "-1"], "(error) ERR invalid cursor")
    expect(port, ["ZSCAN", "sc", "0", "NOSCORES"], "(error) ERR syntax error")
    expect(port, ["ZSCAN", "sc", "0", "MATCH", "m2*", "COUNT", "100"],
           lines('1) "0"', '2)  1) "m20"', '    2) "20"', '    3) "m21"', '    4) "21"',
                 '    5) "m22"', '    6) "22"', '    7) "m23"', '    8) "23"', '    9) "m24"',
                 '   10) "24"'))

    cli(port, "ZADD", "rk", "1", "a", "2", "m")
    expect(port, ["ZRANK", "rk", "m"], "(integer) 1")
    expect(port, ["ZREVRANK", "rk", "m"], "(integer) 0")
    expect(port, ["ZRANK", "rk", "m", "WITHSCORE"], lines("1) (integer) 1", '2) "2"'))
    expect(port, ["ZRANK", "rk", "m", "WITHSCORE"], lines("1) (integer) 1", "2) (double) 2"),
           proto=3)
    expect(port, ["ZRANK", "rk", "nope"], "(nil)")
    expect(port, ["ZRANK", "rk", "nope", "WITHSCORE"], "(nil)")
    expect(port, ["ZRANK", "rk", "m", "WITHSCORES"], "(error) ERR syntax error")

    cli(port, "ZADD", "p", "1", "a", "2", "b", "3", "c")
    expect(port, ["ZPOPMIN", "p", "0"], "(empty array)")
    expect(port, ["ZPOPMIN", "p", "x"], "(error) ERR value is not an integer or out of range")
    expect(port, ["ZPOPMIN", "p", "1", "2"], "(error) ERR syntax error")
    expect(port, ["ZPOPMAX", "p", "2"], numbered('"c"', '"3"', '"b"', '"2"'))
    expect(port, ["ZMPOP", "2", "empty", "p", "MIN", "COUNT", "2"],
           lines('1) "p"', '2) 1) 1) "a"', '      2) "1"'))
    expect(port, ["ZMPOP", "1", "p", "MIN"], "(nil)")
    expect(port, ["ZMPOP", "0", "p", "MIN"], "(error) ERR numkeys should be greater than 0")
    expect(port, ["ZMPOP", "1", "p", "MIN", "COUNT", "0"],
           "(error) ERR count should be greater than 0")
    expect(port, ["ZMPOP", "1", "p", "MIN", "COUNT"], "(error) ERR syntax error")
    expect(port, ["ZMPOP", "1", "p", "AVG"], "(error) ERR syntax error")
    expect(port, ["BZPOPMIN", "p", "-1"], "(error) ERR timeout is negative")
    t0 = time.monotonic()
    expect(port, ["BZPOPMIN", "p", "0.1"], "(nil)")
    check(time.monotonic() - t0 < 5, "BZPOPMIN p 0.1 times out")
    cli(port, "ZADD", "p2", "1", "m")
    expect(port, ["BZPOPMIN", "p", "p2", "0"], numbered('"p2"', '"m"', '"1"'))
    expect(port, ["BZMPOP", "0.1", "1", "p", "MAX"], "(nil)")

    cli(port, "ZADD", "rm", "1", "a", "2", "b")
    expect(port, ["ZRANDMEMBER", "rm", "0"], "(empty array)")
    got = cli(port, "--raw", "ZRANDMEMBER", "rm", "-5").splitlines()
    check(len(got) == 5 and set(got) <= {"a", "b"}, "ZRANDMEMBER rm -5 -> five members (%r)" % got)
    got = cli(port, "--raw", "ZRANDMEMBER", "rm", "5", "WITHSCORES").splitlines()
    check(sorted(got) == ["1", "2", "a", "b"], "ZRANDMEMBER rm 5 WITHSCORES (%r)" % got)
    expect(port, ["ZRANDMEMBER", "rm", "-2000000"], "(error) ERR too large count for random fields")
    expect(port, ["ZRANDMEMBER", "rm", "1", "WITHSCORES", "x"], "(error) ERR syntax error")


def start_blocked(port, args):
    p = subprocess.Popen(base(port) + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    # Leave the command a moment to connect, authenticate and start waiting.
    deadline = time.time() + 10
    while time.time() < deadline:
        if "cmd=" + args[0].lower() in cli(port, "CLIENT", "LIST").lower():
            break
        time.sleep(0.05)
    time.sleep(0.3)
    return p


def reply_of(p, timeout=10):
    try:
        out, _ = p.communicate(timeout=timeout)
        return out.strip()
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "<no reply within %ss>" % timeout


def check_blocking(port):
    w = start_blocked(port, ["BZPOPMIN", "bz", "0"])
    check(w.poll() is None, "BZPOPMIN bz 0 waits on an absent key")
    expect(port, ["ZINCRBY", "bz", "1", "m"], '"1"')
    got = reply_of(w)
    check(got == numbered('"bz"', '"m"', '"1"'),
          "BZPOPMIN is served by a later ZINCRBY from another client (got %r)" % got)
    w = start_blocked(port, ["BZMPOP", "0", "1", "bz2", "MAX"])
    expect(port, ["ZADD", "bz2", "INCR", "5", "m"], '"5"')
    got = reply_of(w)
    check(got == lines('1) "bz2"', '2) 1) 1) "m"', '      2) "5"'),
          "BZMPOP is served by ZADD INCR (got %r)" % got)
    w = start_blocked(port, ["BZPOPMAX", "bz3", "0"])
    cli(port, "ZADD", "src3", "7", "q")
    expect(port, ["ZRANGESTORE", "bz3", "src3", "0", "-1"], "(integer) 1")
    got = reply_of(w)
    check(got == numbered('"bz3"', '"q"', '"7"'), "BZPOPMAX is served by ZRANGESTORE (got %r)" % got)
    # Inside MULTI a blocking pop answers at once.
    got = cli(port, stdin=b"MULTI\nBZPOPMIN empty 0\nZADD x 1\nEXEC\n")
    check(got.startswith("OK\nQUEUED\n(error) ERR wrong number of arguments for 'zadd' command"),
          "MULTI: ZADD with a wrong argument count is refused at once (got %r)" % got)
    got = cli(port, stdin=b"MULTI\nBZPOPMIN empty 0\nZADD x 1 a\nEXEC\n")
    check(got == "OK\nQUEUED\nQUEUED\n1) (nil)\n2) (integer) 1",
          "MULTI: BZPOPMIN answers nil at EXEC (got %r)" % got)


class LineReader:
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


def check_notifications(port):
    sub = LineReader(port, "PSUBSCRIBE", "__keyspace@0__:n*")
    try:
        head = [sub.next() for _ in range(3)]
        check(head == ["psubscribe", "__keyspace@0__:n*", "1"], "PSUBSCRIBE (got %r)" % head)
        cli(port, "ZINCRBY", "nz", "1", "a")
        cli(port, "ZADD", "nz", "2", "b")
        cli(port, "ZREM", "nz", "a", "b")
        cli(port, "ZADD", "nu", "1", "a")
        cli(port, "ZUNIONSTORE", "nd", "1", "nu")
        want = ["new", "zincr", "zadd", "zrem", "del", "new", "zadd", "new", "zunionstore"]
        got = []
        for _ in range(len(want)):
            rows = [sub.next() for _ in range(4)]
            got.append(rows[3] if rows[0] == "pmessage" else rows)
        check(got == want, "sorted-set events in order (got %r)" % got)
    finally:
        sub.close()


def main():
    data_dir = tempfile.mkdtemp(prefix="zv-zsets-e2e-")
    try:
        with open(os.path.join(data_dir, "info"), "wb") as f:
            f.write(kvtest.info_file(NOTIFY_FLAGS))
        p = kvtest.start(PASSWORD, "--data-dir", data_dir)
        port = p.port
        try:
            check_adds_and_refusals(port)
            check_reply_shapes(port)
            check_ranges(port)
            check_combinations(port)
            check_scan_ranks_pops(port)
            check_blocking(port)
            check_notifications(port)
        finally:
            kvtest.stop(p)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
