#!/usr/bin/env python3
"""End-to-end checks of the hash (with per-field expiry), set, bitmap and HyperLogLog commands
through tools/kvserver, with redis-cli on 127.0.0.1. Every check compares redis-cli's formatted
reply text exactly, so a command that is not served, or served wrongly, fails."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-valuekinds"
WRONGTYPE = "(error) WRONGTYPE Operation against a key holding the wrong kind of value"


def base(port):
    # --no-raw: the formatted replies, which tell a nil from an empty string or an empty array.
    return ["redis-cli", "-p", str(port), "--no-auth-warning", "-a", PASSWORD, "--no-raw"]


def cli(port, *args, stdin=None):
    out = subprocess.run(base(port) + list(args), input=stdin, capture_output=True, timeout=60)
    return (out.stdout + out.stderr).decode(errors="replace").strip()


def expect(port, args, want):
    got = cli(port, *args)
    check(got == want, "%s -> %r (got %r)" % (" ".join(args), want, got))
    return got


def ints(*values):
    return "\n".join("%d) (integer) %d" % (i + 1, v) for i, v in enumerate(values))


def bulks(*values):
    return "\n".join('%d) "%s"' % (i + 1, v) for i, v in enumerate(values))


def lines(reply):
    return reply.split("\n") if reply else []


def absent(port, key):
    """Whether the key is absent: SET NX only succeeds then (the probe key is removed again)."""
    got = cli(port, "SET", key, "probe", "NX")
    if got == "OK":
        cli(port, "DEL", key)
        cli(port, "GETDEL", key)
    return got == "OK"


def hashes(port):
    expect(port, ["HSET", "h", "f", "1", "f", "2"], "(integer) 1")
    expect(port, ["HGET", "h", "f"], '"2"')
    got = cli(port, stdin=b"HEXPIRE h 10 FIELDS 2 f g\nHTTL h FIELDS 2 f g\n")
    check(got == ints(1, -2) + "\n" + ints(10, -2),
          "HEXPIRE h 10 FIELDS 2 f g answers [1, -2], HTTL [10, -2] (got %r)" % got)
    expect(port, ["HPERSIST", "h", "FIELDS", "1", "f"], ints(1))
    expect(port, ["HPERSIST", "h", "FIELDS", "1", "f"], ints(-1))
    # One connection for both, so the time between them stays small: about 1.6 s left rounds
    # half away from zero to 2.
    got = cli(port, stdin=b"HPEXPIRE h 1600 FIELDS 1 f\nHTTL h FIELDS 1 f\n")
    check(got == "1) (integer) 1\n1) (integer) 2", "HPEXPIRE 1600 then HTTL answers 2 (got %r)" % got)
    expect(port, ["HEXPIRE", "h", "10", "GT", "FIELDS", "1", "f"], ints(1))
    expect(port, ["HEXPIRE", "h", "10", "NX", "XX", "FIELDS", "1", "f"],
           "(error) ERR NX and XX, GT or LT options at the same time are not compatible")
    expect(port, ["HEXPIRE", "h", "10", "FOO", "FIELDS", "1", "f"], "(error) ERR syntax error")
    expect(port, ["HTTL", "h", "FIELDS", "2", "f"],
           "(error) ERR The `numfields` parameter must match the number of arguments")
    expect(port, ["HTTL", "h", "FIELD", "1", "f"],
           "(error) ERR Mandatory argument FIELDS is missing or not at the right position")
    expect(port, ["HEXPIRE", "h", "0", "FIELDS", "1", "f"], ints(2))
    check(absent(port, "h"), "HEXPIRE h 0 of the only field deletes the key")

    # A field that expires on its own is gone for reads.
    expect(port, ["HSET", "e", "a", "1", "b", "2"], "(integer) 2")
    expect(port, ["HPEXPIRE", "e", "50", "FIELDS", "1", "a"], ints(1))
    time.sleep(0.2)
    expect(port, ["HGET", "e", "a"], "(nil)")
    expect(port, ["HLEN", "e"], "(integer) 1")
    expect(port, ["HGETALL", "e"], bulks("b", "2"))
    expect(port, ["HDEL", "e", "a"], "(integer) 0")
    expect(port, ["HSETNX", "e", "a", "3"], "(integer) 1")
    expect(port, ["HGETDEL", "e", "FIELDS", "2", "a", "a"], '1) "3"\n2) (nil)')
    expect(port, ["HGETEX", "e", "PX", "5000", "FIELDS", "1", "b"], '1) "2"')
    got = cli(port, "HPTTL", "e", "FIELDS", "1", "b")
    check(got.startswith("1) (integer) 4") or got == ints(5000), "HGETEX PX sets the expiry (%r)" % got)
    expect(port, ["HGETEX", "e", "EX", "0", "FIELDS", "1", "b"], "(error) ERR invalid expire time")
    expect(port, ["HGETEX", "e", "EX", "10", "PERSIST", "FIELDS", "1", "b"], "(error) ERR syntax error")
    expect(port, ["HSETEX", "nokey", "FXX", "EX", "10", "FIELDS", "1", "a", "1"], "(integer) 0")
    expect(port, ["HSETEX", "e", "FNX", "FXX", "FIELDS", "1", "a", "1"],
           "(error) ERR Only one of FXX or FNX arguments can be specified")
    expect(port, ["HSETEX", "e", "EX", "100", "FIELDS", "1", "c", "9"], "(integer) 1")
    expect(port, ["HSETEX", "e", "KEEPTTL", "FIELDS", "1", "c", "10"], "(integer) 1")
    got = cli(port, "HTTL", "e", "FIELDS", "1", "c")
    check(got in (ints(100), ints(99)), "KEEPTTL keeps the 100 s expiry (got %r)" % got)
    expect(port, ["HSETEX", "e", "FIELDS", "2", "a", "1"], "(error) ERR syntax error")

    # HSCAN over 25 fields pages in byte order.
    pairs = []
    for i in range(25):
        pairs += ["f%02d" % i, "v%d" % i]
    expect(port, ["HSET", "big"] + pairs, "(integer) 25")
    got = lines(cli(port, "HSCAN", "big", "0", "COUNT", "10", "NOVALUES"))
    check(got[0] == '1) "10"' and [l.split('"')[1] for l in got[1:]] == ["f%02d" % i for i in range(10)],
          "HSCAN big 0 COUNT 10 pages the first ten names (got %r)" % got)
    got = lines(cli(port, "HSCAN", "big", "20", "COUNT", "10"))
    check(got[0] == '1) "0"' and [l.split('"')[1] for l in got[1:]] ==
          sum([["f%02d" % i, "v%d" % i] for i in range(20, 25)], []),
          "HSCAN big 20 ends the walk with names and values (got %r)" % got)
    got = lines(cli(port, "HSCAN", "big", "0", "MATCH", "f1*", "COUNT", "1000", "NOVALUES"))
    check(got[0] == '1) "0"' and len(got) == 11, "HSCAN MATCH filters the page (got %r)" % got)
    expect(port, ["HSCAN", "big", "-1"], "(error) ERR invalid cursor")
    expect(port, ["HSCAN", "big", "x"], "(error) ERR invalid cursor")
    expect(port, ["HSCAN", "big", "0", "MATCH"], "(error) ERR syntax error")

    # Counters and random picks.
    expect(port, ["HINCRBYFLOAT", "n", "f", "10.5"], '"10.5"')
    expect(port, ["HINCRBYFLOAT", "n", "f", "0.1"], '"10.6"')
    expect(port, ["HINCRBYFLOAT", "n", "f", "1e400"], "(error) ERR value is not a valid float")
    expect(port, ["HINCRBYFLOAT", "n", "g", "inf"], '"inf"')
    expect(port, ["HINCRBY", "n", "i", "5"], "(integer) 5")
    expect(port, ["HINCRBY", "n", "f", "1"], "(error) ERR value is not an integer or out of range")
    expect(port, ["HINCRBY", "n", "i", "9223372036854775807"],
           "(error) ERR increment or decrement would overflow")
    expect(port, ["HSET", "two", "a", "1", "b", "2"], "(integer) 2")
    got = lines(cli(port, "HRANDFIELD", "two", "-5"))
    names = [l.split('"')[1] for l in got]
    check(len(names) == 5 and sorted(names[:2]) == ["a", "b"] and set(names) <= {"a", "b"},
          "HRANDFIELD two -5 gives both names first, then repeats (got %r)" % got)
    got = lines(cli(port, "HRANDFIELD", "two", "-3", "WITHVALUES"))
    vals = [l.split('"')[1] for l in got]
    check(len(vals) == 6 and all({"a": "1", "b": "2"}[vals[i]] == vals[i + 1] for i in (0, 2, 4)),
          "HRANDFIELD -3 WITHVALUES pairs names with values (got %r)" % got)
    got = lines(cli(port, "HRANDFIELD", "two", "5"))
    check(sorted(l.split('"')[1] for l in got) == ["a", "b"], "HRANDFIELD two 5 gives both (got %r)" % got)
    expect(port, ["HRANDFIELD", "two", "0"], "(empty array)")
    expect(port, ["HRANDFIELD", "nokey"], "(nil)")
    expect(port, ["HRANDFIELD", "two", "-1000001"], "(error) ERR too large count for random fields")
    expect(port, ["HRANDFIELD", "two", "1", "VALUES"], "(error) ERR syntax error")
    expect(port, ["HSET", "two", "a"], "(error) ERR wrong number of arguments for 'hset' command")
    expect(port, ["HSTRLEN", "two", "a"], "(integer) 1")
    expect(port, ["HMGET", "two", "a", "zz"], '1) "1"\n2) (nil)')
    expect(port, ["HEXISTS", "two", "zz"], "(integer) 0")


def sets(port):
    expect(port, ["SADD", "k", "a", "b", "a"], "(integer) 2")
    expect(port, ["SADD", "k", "a"], "(integer) 0")
    expect(port, ["SCARD", "k"], "(integer) 2")
    expect(port, ["SMISMEMBER", "k", "a", "z"], ints(1, 0))
    expect(port, ["SISMEMBER", "nokey", "a"], "(integer) 0")
    expect(port, ["SMOVE", "k", "dst", "zz"], "(integer) 0")
    check(absent(port, "dst"), "SMOVE of an absent member creates no destination")
    expect(port, ["SMOVE", "k", "dst", "a"], "(integer) 1")
    expect(port, ["SMEMBERS", "dst"], bulks("a"))
    expect(port, ["SMOVE", "dst", "dst", "a"], "(integer) 1")
    expect(port, ["SMEMBERS", "dst"], bulks("a"))
    expect(port, ["SADD", "p", "x", "y", "z"], "(integer) 3")
    got = lines(cli(port, "SPOP", "p", "2"))
    check(len(got) == 2 and all(l.split('"')[1] in "xyz" for l in got), "SPOP p 2 (got %r)" % got)
    expect(port, ["SPOP", "p", "10"], bulks(*[m for m in "xyz" if m not in "".join(got)]))
    check(absent(port, "p"), "SPOP of every member deletes the key")
    expect(port, ["SPOP", "p"], "(nil)")
    expect(port, ["SPOP", "k", "-1"], "(error) ERR index out of range")
    expect(port, ["SRANDMEMBER", "k", "1", "2"], "(error) ERR syntax error")
    expect(port, ["SRANDMEMBER", "dst", "-3"], bulks("a", "a", "a"))

    expect(port, ["SINTERCARD", "0", "k"], "(error) ERR numkeys should be greater than 0")
    expect(port, ["SINTERCARD", "3", "a", "b"],
           "(error) ERR Number of keys can't be greater than number of args")
    expect(port, ["SINTERCARD", "1", "k", "LIMIT"], "(error) ERR syntax error")
    expect(port, ["SINTERCARD", "1", "k", "LIMIT", "-1"], "(error) ERR LIMIT can't be negative")
    expect(port, ["SINTERCARD", "1", "k", "LIMIT", "2", "LIMIT", "3"], "(error) ERR syntax error")
    expect(port, ["SADD", "s1", "a", "b", "c", "d"], "(integer) 4")
    expect(port, ["SADD", "s2", "b", "c", "d", "e"], "(integer) 4")
    expect(port, ["SINTERCARD", "2", "s1", "s2"], "(integer) 3")
    expect(port, ["SINTERCARD", "2", "s1", "s2", "LIMIT", "1"], "(integer) 1")
    expect(port, ["SDIFFCARD", "2", "s1", "s2", "LIMIT", "2", "LIMIT", "3"], "(integer) 1")
    expect(port, ["SUNIONCARD", "2", "s1", "s2"], "(integer) 5")
    expect(port, ["SUNIONCARD", "2", "s1", "s2", "APPROX", "LIMIT", "4"], "(integer) 4")
    expect(port, ["SUNIONCARD", "2", "s1", "s2", "FOO"], "(error) ERR syntax error")
    expect(port, ["SUNIONSTORE", "u", "s1", "s2"], "(integer) 5")
    expect(port, ["SDIFFSTORE", "d", "s1", "s2"], "(integer) 1")
    expect(port, ["SMEMBERS", "d"], bulks("a"))
    expect(port, ["SINTERSTORE", "d", "s1", "nokey"], "(integer) 0")
    check(absent(port, "d"), "SINTERSTORE of an empty result deletes the destination")
    expect(port, ["SUNIONSTORE", "u", "u", "dst"], "(integer) 5")
    got = lines(cli(port, "SINTER", "s1", "s2"))
    check(sorted(l.split('"')[1] for l in got) == ["b", "c", "d"], "SINTER (got %r)" % got)

    members = ["m%02d" % i for i in range(25)]
    expect(port, ["SADD", "scan"] + members, "(integer) 25")
    got = lines(cli(port, "SSCAN", "scan", "0", "COUNT", "10"))
    check(got[0] == '1) "10"' and [l.split('"')[1] for l in got[1:]] == members[:10],
          "SSCAN 0 COUNT 10 pages the ten smallest (got %r)" % got)
    got = lines(cli(port, "SSCAN", "scan", "20", "COUNT", "10"))
    check(got[0] == '1) "0"' and [l.split('"')[1] for l in got[1:]] == members[20:],
          "SSCAN 20 ends the walk (got %r)" % got)
    expect(port, ["SSCAN", "scan", "-1"], "(error) ERR invalid cursor")
    expect(port, ["SSCAN", "scan", "0", "COUNT", "x"],
           "(error) ERR value is not an integer or out of range")


def bitmaps(port):
    expect(port, ["SET", "s", "foobar"], "OK")
    expect(port, ["BITCOUNT", "s"], "(integer) 26")
    expect(port, ["BITCOUNT", "s", "1", "1"], "(integer) 6")
    expect(port, ["BITCOUNT", "s", "5", "30", "BIT"], "(integer) 17")
    expect(port, ["BITCOUNT", "s", "-2", "-1"], "(integer) 7")
    expect(port, ["BITCOUNT", "s", "1"], "(error) ERR syntax error")
    expect(port, ["SETBIT", "b", "7", "1"], "(integer) 0")
    expect(port, ["GET", "b"], '"\\x01"')
    expect(port, ["SETBIT", "b", "7", "2"], "(error) ERR bit is not an integer or out of range")
    expect(port, ["GETBIT", "b", "7"], "(integer) 1")
    expect(port, ["GETBIT", "b", "-1"], "(error) ERR offset is not an integer or out of range")
    expect(port, ["SETBIT", "bp", "0", "1"], "(integer) 0")
    expect(port, ["BITPOS", "bp", "0"], "(integer) 1")
    expect(port, ["BITPOS", "nokey", "1"], "(integer) -1")
    expect(port, ["BITPOS", "nokey", "0"], "(integer) 0")
    expect(port, ["BITPOS", "bp", "2"], "(error) ERR The bit argument must be 1 or 0")
    expect(port, ["SET", "x1", "ab"], "OK")
    expect(port, ["SET", "x2", "c"], "OK")
    expect(port, ["BITOP", "AND", "dest", "x1", "x2"], "(integer) 2")
    expect(port, ["GET", "dest"], '"a\\x00"')
    expect(port, ["BITOP", "OR", "dest", "nokey1", "nokey2"], "(integer) 0")
    check(absent(port, "dest"), "BITOP with every source missing deletes the destination")
    expect(port, ["BITOP", "NOT", "dest", "x1", "x2"],
           "(error) ERR BITOP NOT must be called with a single source key")
    expect(port, ["BITOP", "DIFF", "dest", "x1"],
           "(error) ERR BITOP DIFF must be called with at least two source keys")
    expect(port, ["BITOP", "NAND", "dest", "x1"], "(error) ERR syntax error")
    expect(port, ["BITFIELD", "bf", "SET", "i8", "0", "200", "GET", "i8", "0"], ints(0, -56))
    expect(port, ["BITFIELD", "bf", "OVERFLOW", "SAT", "SET", "i8", "0", "200", "GET", "i8", "0"],
           ints(-56, 127))
    expect(port, ["BITFIELD", "bf", "OVERFLOW", "FAIL", "SET", "i8", "0", "200", "GET", "i8", "0"],
           "1) (nil)\n2) (integer) 127")
    wrap = [cli(port, "BITFIELD", "w", "INCRBY", "u2", "100", "1") for _ in range(4)]
    check(wrap == ["1) (integer) %d" % v for v in (1, 2, 3, 0)], "INCRBY u2 wraps (got %r)" % wrap)
    sat = [cli(port, "BITFIELD", "sat", "OVERFLOW", "SAT", "INCRBY", "u2", "100", "1") for _ in range(4)]
    check(sat == ["1) (integer) %d" % v for v in (1, 2, 3, 3)], "INCRBY u2 saturates (got %r)" % sat)
    expect(port, ["BITFIELD", "bf", "GET", "u64", "0"],
           "(error) ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not "
           "supported but i64 is")
    expect(port, ["BITFIELD", "bf", "OVERFLOW", "NONE"], "(error) ERR Invalid OVERFLOW type specified")
    expect(port, ["BITFIELD_RO", "bf", "SET", "i8", "0", "1"], "(error) ERR syntax error")
    expect(port, ["BITFIELD_RO", "bf", "GET", "u4", "#1"], ints(15))
    expect(port, ["BITFIELD", "bf"], "(empty array)")


def hyperloglogs(port):
    expect(port, ["PFADD", "hll", "a", "b", "c", "d", "e", "f", "g"], "(integer) 1")
    expect(port, ["PFADD", "hll", "a", "b"], "(integer) 0")
    expect(port, ["PFCOUNT", "hll"], "(integer) 7")
    expect(port, ["PFADD", "hll2", "g", "h", "i"], "(integer) 1")
    expect(port, ["PFCOUNT", "hll", "hll2"], "(integer) 9")
    expect(port, ["PFMERGE", "m", "hll", "hll2"], "OK")
    expect(port, ["PFCOUNT", "m"], "(integer) 9")
    expect(port, ["PFADD", "hll"], "(error) ERR wrong number of arguments for 'pfadd' command")
    # 100,000 items in batches, then the estimate within five standard errors (0.81% each).
    batches = "".join("PFADD hllbig %s\n" % " ".join("item:%d" % (b * 1000 + i) for i in range(1000))
                      for b in range(100))
    cli(port, stdin=batches.encode())
    got = cli(port, "PFCOUNT", "hllbig")
    n = int(got.split()[-1]) if got.startswith("(integer)") else -1
    check(abs(n - 100000) < 100000 * 5 * 0.0081, "PFCOUNT of 100,000 items (got %r)" % got)
    expect(port, ["STRLEN", "hllbig"], "(integer) 12304")
    expect(port, ["PFMERGE", "m2", "hll", "hllbig"], "OK")
    expect(port, ["STRLEN", "m2"], "(integer) 12304")
    got = cli(port, "PFCOUNT", "m2")
    n2 = int(got.split()[-1]) if got.startswith("(integer)") else -1
    check(abs(n2 - 100007) < 100000 * 5 * 0.0081, "PFCOUNT after merging into dense (got %r)" % got)
    # A plain string, then a HyperLogLog whose sparse opcodes cover one register too few.
    expect(port, ["SET", "plain", "hello"], "OK")
    expect(port, ["PFADD", "plain", "x"], "(error) WRONGTYPE Key is not a valid HyperLogLog string value")
    expect(port, ["PFMERGE", "m", "plain"], "(error) WRONGTYPE Key is not a valid HyperLogLog string value")
    bad = b"HYLL\x01\x00\x00\x00" + b"\x00" * 7 + b"\x80" + b"\x7f\xfe"
    cli(port, "-x", "SET", "bad", stdin=bad)
    expect(port, ["PFCOUNT", "bad"], "(error) INVALIDOBJ Corrupted HLL object detected")
    expect(port, ["PFMERGE", "m", "bad"], "(error) INVALIDOBJ Corrupted HLL object detected")
    expect(port, ["PFCOUNT", "m"], "(integer) 9")


def wrong_types(port):
    """Every family refuses a key of another kind and changes nothing."""
    expect(port, ["LPUSH", "list", "x"], "(integer) 1")
    expect(port, ["SET", "str", "v"], "OK")
    batch = []
    for args in (["HSET", "list", "f", "v"], ["HGET", "list", "f"], ["HGETALL", "list"],
                 ["HEXPIRE", "list", "10", "FIELDS", "1", "f"], ["HTTL", "list", "FIELDS", "1", "f"],
                 ["HPERSIST", "list", "FIELDS", "1", "f"], ["HSCAN", "list", "0"],
                 ["HINCRBY", "list", "f", "1"], ["HSETEX", "list", "FIELDS", "1", "f", "v"],
                 ["SADD", "list", "m"], ["SMEMBERS", "list"], ["SSCAN", "list", "0"],
                 ["SUNION", "k", "list"], ["SMOVE", "k", "list", "b"],
                 ["SUNIONSTORE", "dst", "list"], ["SETBIT", "list", "1", "1"],
                 ["BITCOUNT", "list"], ["BITFIELD", "list", "GET", "u8", "0"],
                 ["BITOP", "AND", "d", "list"], ["PFADD", "list", "x"], ["PFCOUNT", "list"],
                 ["PFMERGE", "list", "hll"], ["SADD", "str", "m"], ["HSET", "str", "f", "v"]):
        # One connection for the lot keeps the script quick; each reply is one line.
        batch.append(args)
    got = lines(cli(port, stdin="".join(" ".join(a) + "\n" for a in batch).encode()))
    for args, reply in zip(batch, got + [""] * len(batch)):
        check(reply == WRONGTYPE, "%s -> WRONGTYPE (got %r)" % (" ".join(args), reply))
    expect(port, ["LRANGE", "list", "0", "-1"], bulks("x"))
    expect(port, ["GET", "str"], '"v"')
    expect(port, ["SMEMBERS", "dst"], bulks("a"))


def main():
    p = kvtest.start(PASSWORD)
    port = p.port
    try:
        hashes(port)
        sets(port)
        bitmaps(port)
        hyperloglogs(port)
        wrong_types(port)
    finally:
        kvtest.stop(p)
    finish()


if __name__ == "__main__":
    main()
