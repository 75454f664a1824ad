#!/usr/bin/env python3
"""End-to-end checks of the generic key commands through tools/kvserver, with redis-cli on
127.0.0.1: SCAN walks with server-side cursors (also while keys come and go), KEYS limits,
DUMP and RESTORE payloads (bytes, trailer checks, round trips of every value kind and encoding
this server has, payloads in the compact encodings other writers produce), the expiry options,
RENAME and COPY across kinds, and MEMORY."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-keyspace"
PORT = 0  # set once the server has chosen it


def cli_raw(*args, stdin=None, extra=()):
    cmd = ["redis-cli", "-p", str(PORT), "-a", PASSWORD, "--no-auth-warning"] + list(extra) + \
        [str(a) for a in args]
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=30).stdout


def cli(*args, stdin=None):
    return cli_raw(*args, stdin=stdin).decode(errors="replace").rstrip("\n")


def lines(*args):
    out = cli(*args)
    return out.split("\n") if out else []


def load(commands):
    """Sends many commands through one redis-cli (one command a line)."""
    data = "".join(" ".join(c) + "\n" for c in commands).encode()
    subprocess.run(["redis-cli", "-p", str(PORT), "-a", PASSWORD, "--no-auth-warning"],
                   input=data, capture_output=True, timeout=60, check=True)


class Session:
    """One redis-cli connection kept open: each command is followed by an ECHO of a marker, and
    the reply is the lines before the marker (redis-cli flushes each reply)."""

    MARK = "__end_of_reply__"

    def __init__(self):
        self.p = subprocess.Popen(["redis-cli", "-p", str(PORT), "-a", PASSWORD,
                                   "--no-auth-warning"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)

    def __call__(self, *args):
        self.p.stdin.write(" ".join(str(a) for a in args) + "\necho " + self.MARK + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("redis-cli session ended")
            line = line.rstrip("\n")
            if line == self.MARK:
                return [l for l in out if l != ""]
            out.append(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def dump(key):
    """The DUMP payload of a key as bytes (redis-cli --raw adds one newline)."""
    out = cli_raw("dump", key, extra=["--raw"])
    return out[:-1] if out.endswith(b"\n") else out


def restore_opts(key, payload, ttl, *opts):
    """RESTORE through redis-cli with the payload as a double-quoted argument of hex escapes,
    which redis-cli decodes byte for byte from its input line."""
    quoted = '"' + "".join("\\x%02x" % b for b in payload) + '"'
    line = " ".join(["RESTORE", key, str(ttl), quoted] + list(opts)) + "\n"
    out = subprocess.run(["redis-cli", "-p", str(PORT), "-a", PASSWORD, "--no-auth-warning"],
                         input=line.encode(), capture_output=True, timeout=30).stdout
    return out.decode(errors="replace").rstrip("\n")


# ---- the RDB payloads the checks build by hand ----

POLY = 0xad93d23594c935a9


def _table():
    def rev(v):
        r = 0
        for i in range(64):
            r = (r << 1) | ((v >> i) & 1)
        return r
    t = []
    for i in range(256):
        reg = 0
        for bit in range(8):
            top = reg >> 63
            reg = ((reg << 1) ^ POLY) if ((i >> bit) & 1) != top else (reg << 1)
            reg &= (1 << 64) - 1
        t.append(rev(reg))
    return t


TABLE = _table()


def crc64(data):
    crc = 0
    for b in data:
        crc = TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def payload(body, version=14):
    head = body + version.to_bytes(2, "little")
    return head + crc64(head).to_bytes(8, "little")


def plain(s):
    assert len(s) < 64
    return bytes([len(s)]) + s


def main():
    global PORT
    server = kvtest.start(PASSWORD)
    PORT = server.port
    try:
        scan_checks()
        keys_checks()
        dump_restore_checks()
        kinds_dump_restore_checks()
        expiry_checks()
        rename_copy_checks()
        misc_checks()
    finally:
        kvtest.stop(server, must_exit_cleanly=True)
    finish()


def walk(*opts, between=None):
    seen, cursor, pages, first = [], "0", 0, None
    session = Session()
    while True:
        out = session("scan", cursor, *opts)
        if not out or out[0].startswith("ERR"):
            check(False, "SCAN page answers (got %r)" % out[:1])
            return seen, first
        cursor, page = out[0], out[1:]
        if first is None:
            first = (cursor, len(page))
        seen += page
        pages += 1
        if between:
            between(session, pages)
        if cursor == "0":
            session.close()
            return seen, first


def scan_checks():
    check(lines("scan", "0") == ["0"], "SCAN 0 on an empty keyspace answers cursor 0, no keys")
    keys = ["k%05d" % i for i in range(3000)]
    load([["set", k, "v"] for k in keys])
    seen, first = walk("count", 10)
    check(first[1] == 10 and first[0] != "0", "first SCAN 0 COUNT 10 page has 10 keys and a cursor")
    check(sorted(seen) == keys and len(seen) == len(set(seen)),
          "following SCAN COUNT 10 yields each of 3000 keys exactly once")
    check(seen == sorted(seen), "SCAN walks keys in ascending byte order")

    # Keys come and go during the walk: every key present throughout is seen once.
    steady = set(keys[::2])
    churn = keys[1::2]

    def mutate(session, page):
        i = page * 7
        for j in range(5):
            session("del", churn[(i + j) % len(churn)])
            session("set", "new%05d" % (i + j), "x")
    seen, _ = walk("count", 10, between=mutate)
    check(steady <= set(seen), "a walk with keys added and deleted misses no key present throughout")
    check(len(seen) == len(set(seen)), "a walk with keys added and deleted repeats no key")

    load([["rpush", "list:%d" % i, "a"] for i in range(40)])
    seen, _ = walk("match", "list:*", "count", 10)
    check(sorted(seen) == sorted("list:%d" % i for i in range(40)), "SCAN MATCH list:* finds the 40 lists")
    seen, _ = walk("type", "list", "count", 100)
    check(sorted(seen) == sorted("list:%d" % i for i in range(40)), "SCAN TYPE list finds only the lists")
    out = lines("scan", "0", "match", "list:1*", "withtype", "count", "1000")
    check(out[0] == "0" and out[1:3] == ["list:1", "list"], "SCAN WITHTYPE pairs each key with its type")

    check(cli("scan", "12345") == "ERR unknown or expired SCAN cursor, start a new scan with cursor 0",
          "a cursor never issued answers an error instead of a false end")
    check(cli("scan", "-1") == "ERR invalid cursor", "SCAN -1 answers ERR invalid cursor")
    check(cli("scan", "0", "type", "library") == "ERR syntax error", "SCAN TYPE library is a syntax error")
    check(cli("scan", "0", "count") == "ERR syntax error", "SCAN COUNT without a value is a syntax error")
    cli("flushall")


def keys_checks():
    load([["set", "key%05d" % i, "v"] for i in range(5001)])
    check(cli("keys", "*") == "ERR too many keys to fetch, please use SCAN",
          "KEYS * on 5001 keys answers the too-many-keys error")
    got = lines("keys", "key0000*")
    check(sorted(got) == ["key%05d" % i for i in range(10)], "KEYS with a narrow pattern answers")
    cli("flushall")


def dump_restore_checks():
    cli("set", "k", "hello")
    p = dump("k")
    want = b"\x00\x05hello\x0e\x00"
    check(p[:9] == want and len(p) == 17 and p[9:] == crc64(want).to_bytes(8, "little"),
          "DUMP of a string is type 0, the string, version 14 and its CRC-64")
    check(restore_opts("k2", p, 0) == "OK",
          "RESTORE k2 0 <payload> answers OK")
    check(cli("get", "k2") == "hello", "the restored string holds the value")
    check(restore_opts("k2", p, 0) == "BUSYKEY Target key name already exists",
          "RESTORE onto an existing key answers BUSYKEY")
    bad = bytearray(p)
    bad[-1] ^= 0x01
    check(restore_opts("k3", bytes(bad), 0) == "ERR DUMP payload version or checksum are wrong",
          "a damaged checksum is refused")
    check(restore_opts("k3", payload(b"\x00\x01a", version=16), 0) ==
          "ERR DUMP payload version or checksum are wrong", "version 16 is refused")
    check(restore_opts("k3", b"", 0) == "ERR DUMP payload version or checksum are wrong",
          "an empty payload is refused")
    check(cli("exists", "k3") == "0", "refused payloads create nothing")

    # Round trips of every kind and encoding, with REPLACE, ABSTTL and IDLETIME.
    cli("set", "num", "12345")
    cli("set", "empty", "")
    cli("set", "big", "x" * 20000)
    load([["rpush", "lst"] + ["item%d" % i for i in range(300)]])
    for key in ("k", "num", "empty", "big", "lst"):
        p = dump(key)
        check(restore_opts(key + ":copy", p, 0) == "OK", "RESTORE of %s's payload" % key)
        check(dump(key + ":copy") == p, "%s round-trips to the same payload" % key)
        check(restore_opts(key + ":copy", p, 0, "REPLACE") == "OK", "RESTORE REPLACE of %s" % key)
    check(lines("lrange", "lst:copy", "0", "2") == ["item0", "item1", "item2"] and
          cli("llen", "lst:copy") == "300", "a restored list keeps its items in order")
    check(restore_opts("ttl1", dump("k"), 5000) == "OK" and 4000 < int(cli("pttl", "ttl1")) <= 5000,
          "RESTORE with a ttl of 5000 ms sets that time to live")
    at = int(time.time() * 1000) + 3600 * 1000
    check(restore_opts("ttl2", dump("k"), at, "ABSTTL") == "OK" and
          abs(int(cli("pexpiretime", "ttl2")) - at) < 100, "RESTORE ABSTTL sets the instant as expiry")
    check(restore_opts("idle", dump("k"), 0, "IDLETIME", "10", "FREQ", "5") == "OK",
          "RESTORE IDLETIME 10 FREQ 5 restores normally")
    check(restore_opts("idle2", dump("k"), 0, "IDLETIME") == "ERR syntax error",
          "RESTORE IDLETIME without a value is a syntax error")
    check(restore_opts("idle2", dump("k"), 0, "FREQ", "x") ==
          "ERR value is not an integer or out of range", "RESTORE FREQ x is the integer error")
    check(restore_opts("gone", dump("k"), -1) == "OK" and cli("exists", "gone") == "0",
          "RESTORE with a negative ttl leaves no key")

    # Payloads in the encodings other RDB writers produce.
    zl = b"\x00" * 8 + b"\x03\x00" + b"\x00\x01a" + b"\x00\xf1" + b"\x00\xc0\x39\x30" + b"\xff"
    check(restore_opts("zl", payload(b"\x0a" + plain(zl)), 0) == "OK" and
          lines("lrange", "zl", "0", "-1") == ["a", "0", "12345"], "a ziplist list restores")
    lp = b"\x00\x00\x00\x00\x02\x00" + b"\x81x\x02" + b"\x05\x01" + b"\xff"
    body = b"\x12\x02" + b"\x01" + plain(b"p") + b"\x02" + plain(lp)
    check(restore_opts("ql2", payload(body), 0) == "OK" and
          lines("lrange", "ql2", "0", "-1") == ["p", "x", "5"], "a quicklist of listpacks restores")
    lzf = b"\x00\xc3\x04\x04\x00a\x20\x00"
    check(restore_opts("lzf", payload(lzf), 0) == "OK" and cli("get", "lzf") == "aaaa",
          "an LZF-compressed string restores")
    check(restore_opts("int", payload(b"\x00\xc1\x00\x80"), 0) == "OK" and
          cli("get", "int") == "-32768", "an integer-encoded string restores")
    check(restore_opts("bad", payload(b"\x06"), 0) == "unknown RDB object type 6",
          "an unknown type byte is refused with its number")
    check(restore_opts("bad", payload(b"\x01\x05\x01a"), 0) == "ERR Bad data format",
          "a truncated body is refused and creates nothing")
    check(cli("exists", "bad") == "0", "a refused body leaves no key")
    check(cli("dump", "nosuchkey") == "", "DUMP of a missing key answers null")

    # A client blocked on a list is woken by the RESTORE that creates it.
    p = dump("lst")
    waiter = subprocess.Popen(["redis-cli", "-p", str(PORT), "-a", PASSWORD, "--no-auth-warning",
                               "blpop", "woken", "10"], stdout=subprocess.PIPE, text=True)
    for _ in range(100):
        if len(lines("client", "list")) >= 2:
            break
        time.sleep(0.05)
    time.sleep(0.3)  # the waiter's connection is up; give it a moment to send BLPOP
    t = time.time()
    check(restore_opts("woken", p, 0) == "OK", "RESTORE of a list under a blocked key")
    out = waiter.communicate(timeout=15)[0].split("\n")
    check(out[:2] == ["woken", "item0"] and time.time() - t < 5,
          "the client blocked on the key is woken by RESTORE (got %r)" % out[:2])
    cli("flushall")


def kinds_dump_restore_checks():
    """DUMP and RESTORE of sets, sorted sets, hashes (with and without field expiry) and
    streams with consumer groups, and the compact encodings other writers use for them."""
    cli("sadd", "s", "a", "b", "1", "-7", "x" * 300)
    cli("zadd", "z", "1.5", "a", "-2", "b", "inf", "c", "0.1", "d")
    cli("hset", "h", "f1", "v1", "f2", "", "", "v3")
    cli("hset", "he", "a", "1", "b", "2")
    cli("hpexpire", "he", "100000", "fields", "1", "a")
    types = {"s": 2, "z": 5, "h": 4, "he": 24}
    for key, t in types.items():
        p = dump(key)
        check(len(p) > 11 and p[0] == t, "DUMP of %s is type %d (got %r)" % (key, t, p[:1]))
        check(restore_opts(key + ":copy", p, 0) == "OK", "RESTORE of %s's payload" % key)
        check(restore_opts(key + ":copy", p, 0) == "BUSYKEY Target key name already exists",
              "RESTORE of %s onto its copy answers BUSYKEY" % key)
        check(restore_opts(key + ":copy", p, 0, "REPLACE") == "OK", "RESTORE REPLACE of %s" % key)
    check(sorted(lines("smembers", "s:copy")) == sorted(lines("smembers", "s")) and
          cli("scard", "s:copy") == "5", "a restored set holds the same members")
    zs = lines("zrange", "z:copy", "0", "-1", "withscores")
    check(zs == lines("zrange", "z", "0", "-1", "withscores") and len(zs) == 8 and
          zs[::2] == ["b", "d", "a", "c"] and zs[5] == "1.5",
          "a restored sorted set keeps members and scores (got %r)" % zs)
    check(lines("hmget", "h:copy", "f1", "f2", "") == ["v1", "", "v3"] and
          cli("hlen", "h:copy") == "3", "a restored hash holds the same fields")
    t1 = int(lines("hpexpiretime", "he", "fields", "1", "a")[0])
    t2 = int(lines("hpexpiretime", "he:copy", "fields", "1", "a")[0])
    check(0 <= t2 - t1 <= 1 and lines("hpttl", "he:copy", "fields", "1", "b") == ["-1"],
          "a restored hash keeps each field's own expiry (%d, %d)" % (t1, t2))
    at = int(time.time() * 1000) + 3600 * 1000
    check(restore_opts("h:abs", dump("h"), at, "ABSTTL") == "OK" and
          abs(int(cli("pexpiretime", "h:abs")) - at) < 100, "RESTORE ABSTTL of a hash")
    check(restore_opts("z:idle", dump("z"), 0, "IDLETIME", "10") == "OK" and
          cli("zcard", "z:idle") == "4", "RESTORE IDLETIME of a sorted set")

    # A stream with more entries than its cache, two groups, pending entries in two consumers
    # and a pending entry whose entry XDEL removed.
    load([["xadd", "x", "%d-1" % i, "f", "v%d" % i, "g", "w"] for i in range(1, 701)])
    cli("xgroup", "create", "x", "g", "0")
    cli("xgroup", "create", "x", "late", "$")
    cli("xreadgroup", "group", "g", "c1", "count", "3", "streams", "x", ">")
    cli("xreadgroup", "group", "g", "c2", "count", "2", "streams", "x", ">")
    cli("xdel", "x", "2-1")
    p = dump("x")
    check(p[:1] == b"\x0f", "DUMP of a stream is type 15 (got %r)" % p[:1])
    check(restore_opts("x:copy", p, 0) == "OK", "RESTORE of a stream with groups")
    check(cli("xlen", "x:copy") == "699" and
          lines("xrange", "x:copy", "-", "+") == lines("xrange", "x", "-", "+"),
          "a restored stream holds the same entries")
    check(lines("xpending", "x:copy", "g") == lines("xpending", "x", "g"),
          "a restored group has the same pending entries (got %r)" %
          lines("xpending", "x:copy", "g"))
    mine = lines("xreadgroup", "group", "g", "c1", "streams", "x:copy", "0")
    check(mine[1:] == lines("xreadgroup", "group", "g", "c1", "streams", "x", "0")[1:] and
          "2-1" in mine, "a consumer's pending entries come back, the deleted one included")
    check(lines("xreadgroup", "group", "g", "c1", "count", "1", "streams", "x:copy", ">")[1:] ==
          ["6-1", "f", "v6", "g", "w"], "the restored group delivers on from its last id")
    cli("xadd", "y", "5-5", "a", "1")
    cli("xgroup", "create", "y", "g", "0")
    cli("xdel", "y", "5-5")
    check(restore_opts("y:copy", dump("y"), 0) == "OK" and cli("type", "y:copy") == "stream" and
          cli("xlen", "y:copy") == "0", "a stream whose entries are all gone keeps its groups")

    # Foreign compact encodings.
    def listpack(items):
        body = b"".join(bytes([0x80 | len(i)]) + i + bytes([len(i) + 1]) for i in items)
        return b"\x00\x00\x00\x00" + len(items).to_bytes(2, "little") + body + b"\xff"

    def zl(items):
        body = b"".join(b"\x00" + bytes([len(i)]) + i for i in items)
        return b"\x00" * 8 + len(items).to_bytes(2, "little") + body + b"\xff"

    intset = b"\x02\x00\x00\x00\x02\x00\x00\x00\xff\xff\x07\x00"
    check(restore_opts("is", payload(b"\x0b" + plain(intset)), 0) == "OK" and
          sorted(lines("smembers", "is")) == ["-1", "7"], "an intset set restores")
    check(restore_opts("lps", payload(b"\x14" + plain(listpack([b"a", b"bc"]))), 0) == "OK" and
          sorted(lines("smembers", "lps")) == ["a", "bc"], "a listpack set restores")
    check(restore_opts("lpz", payload(b"\x11" + plain(listpack([b"m", b"3", b"n", b"-1"]))),
                       0) == "OK" and
          lines("zrange", "lpz", "0", "-1", "withscores") == ["n", "-1", "m", "3"],
          "a listpack sorted set restores")
    check(restore_opts("zlh", payload(b"\x0d" + plain(zl([b"f", b"v", b"g", b"w"]))), 0) == "OK"
          and lines("hmget", "zlh", "f", "g") == ["v", "w"], "a ziplist hash restores")
    soon = str(int(time.time() * 1000) + 60000).encode()
    lpex = listpack([b"a", b"1", b"0", b"b", b"2", soon, b"c", b"3", b"1000"])
    check(restore_opts("lpex", payload(b"\x19" + b"\x00" * 8 + plain(lpex)), 0) == "OK" and
          cli("hlen", "lpex") == "2" and
          lines("hpttl", "lpex", "fields", "2", "a", "b")[0] == "-1" and
          0 < int(lines("hpttl", "lpex", "fields", "2", "a", "b")[1]) <= 60000,
          "a listpack hash with field expiry restores; an expiry already past drops its field")
    check(restore_opts("badz", payload(b"\x03\x01\x01a\x021x"), 0) ==
          'parsing "1x": invalid syntax' and cli("exists", "badz") == "0",
          "a score text that is no number is refused and creates nothing")
    cli("flushall")


def expiry_checks():
    cli("set", "k", "v")
    check(cli("expire", "k", "10", "NX", "GT") ==
          "ERR NX and XX, GT or LT options at the same time are not compatible",
          "EXPIRE k 10 NX GT answers the incompatible-options error")
    check(cli("expire", "k", "10", "GT", "LT") ==
          "ERR GT and LT options at the same time are not compatible", "GT with LT is refused")
    check(cli("expire", "k", "ten") == "ERR value is not an integer or out of range",
          "EXPIRE k ten is the integer error")
    check(cli("expire", "k", "10", "FOO") == "ERR syntax error", "EXPIRE k 10 FOO is a syntax error")
    cases = [
        (("expire", "k", "10", "XX"), "0", "XX on a key without expiry answers 0"),
        (("expire", "k", "10", "GT"), "0", "GT on a key without expiry answers 0"),
        (("expire", "k", "10", "nx"), "1", "nx (any case) sets an expiry"),
        (("expire", "k", "10", "NX"), "0", "NX again answers 0"),
        (("expire", "k", "20", "XX", "GT"), "1", "XX GT with a longer ttl sets it"),
        (("expire", "k", "5", "LT"), "1", "LT with a shorter ttl sets it"),
        # a loaded machine may take a second between two redis-cli runs
        (("ttl", "k"), ("5", "4"), "TTL answers the rounded seconds"),
        (("persist", "k"), "1", "PERSIST removes the expiry"),
        (("persist", "k"), "0", "PERSIST on a key without expiry answers 0"),
        (("ttl", "k"), "-1", "TTL of a key without expiry is -1"),
        (("pttl", "missing"), "-2", "PTTL of a missing key is -2"),
        (("expire", "missing", "10"), "0", "EXPIRE on a missing key answers 0"),
        (("expire", "k", "-5"), "1", "EXPIRE with a negative time deletes"),
        (("exists", "k"), "0", "the key is gone"),
    ]
    for args, want, what in cases:
        got = cli(*args)
        check(got == want if isinstance(want, str) else got in want, "%s (got %r)" % (what, got))
    cli("set", "k", "v")
    at = int(time.time()) + 100
    cli("expireat", "k", str(at))
    check(cli("expiretime", "k") == str(at), "EXPIRETIME answers the instant EXPIREAT set")
    check(abs(int(cli("pexpiretime", "k")) - at * 1000) < 100, "PEXPIRETIME in milliseconds")
    # One connection for both, so that no process start lies between them on a loaded machine.
    session = Session()
    session("pexpire", "k", "1800")
    got = session("ttl", "k")
    session.close()
    check(got == ["2"], "TTL rounds 1.8 s to 2 (got %r)" % got)
    cli("flushall")


def rename_copy_checks():
    cli("set", "s", "v")
    cli("rpush", "l", "a", "b")
    check(cli("rename", "s", "l") == "OK" and cli("type", "l") == "string" and
          cli("exists", "s") == "0", "RENAME of a string onto a list replaces it")
    check(cli("rename", "l", "l") == "OK", "RENAME k k on an existing key answers OK")
    check(cli("rename", "nosuch", "x") == "ERR no such key", "RENAME of a missing key")
    cli("rpush", "l2", "x")
    check(cli("renamenx", "l", "l2") == "0" and cli("type", "l2") == "list",
          "RENAMENX onto an existing key answers 0 and changes nothing")
    check(cli("renamenx", "nosuch", "x") == "ERR no such key", "RENAMENX of a missing key")
    check(cli("renamenx", "l2", "l3") == "1" and cli("lrange", "l3", "0", "-1") == "x",
          "RENAMENX moves a list")
    cli("set", "c", "v")
    cli("expire", "c", "100")
    check(cli("copy", "c", "c2") == "1" and 98 <= int(cli("ttl", "c2")) <= 100,
          "COPY keeps the source's expiry")
    check(cli("copy", "c", "l3") == "0", "COPY onto an existing key without REPLACE answers 0")
    check(cli("copy", "c", "l3", "REPLACE") == "1" and cli("type", "l3") == "string",
          "COPY REPLACE of a string onto a list")
    check(cli("copy", "l", "lc") == "1" and cli("get", "lc") == "v", "COPY of a string")
    cli("rpush", "list", "1", "2")
    check(cli("copy", "list", "listc", "DB", "0") == "1" and
          lines("lrange", "listc", "0", "-1") == ["1", "2"], "COPY DB 0 of a list")
    check(cli("copy", "a", "b", "DB", "1") == "ERR Only 0th database is supported! Selected DB: 1",
          "COPY DB 1 is refused")
    check(cli("copy", "a", "b", "DB") == "ERR syntax error", "COPY DB without a number")
    check(cli("copy", "a", "b", "FOO").startswith("ERR Command is not available: 'COPY FOO'"),
          "COPY with an unknown option answers command-not-available")
    cli("flushall")


def misc_checks():
    cli("set", "a", "1")
    cli("rpush", "b", "x")
    check(cli("type", "a") == "string" and cli("type", "b") == "list" and cli("type", "z") == "none",
          "TYPE names each kind, none for a missing key")
    check(cli("exists", "a", "a", "z") == "2", "EXISTS counts a repeated key twice")
    check(cli("touch", "a", "z") == "1", "TOUCH counts the present key")
    check(cli("del", "a", "b", "a") == "2", "DEL a b a counts each deleted key once")
    check(cli("unlink", "nosuch") == "0", "UNLINK behaves like DEL")
    cli("set", "a", "1")
    check(cli("memory", "usage", "a").isdigit() and cli("memory", "usage", "zz") == "",
          "MEMORY USAGE answers a size, null for a missing key")
    check(cli("memory", "usage", "a", "count", "5") == "ERR syntax error",
          "MEMORY USAGE k COUNT 5 is a syntax error")
    check(cli("memory", "usage", "a", "samples") ==
          "ERR wrong number of arguments for 'memory' command", "MEMORY USAGE k SAMPLES")
    check(cli("memory", "doctor").startswith("ERR Command is not available: 'MEMORY doctor'"),
          "MEMORY DOCTOR is not available")
    check(cli("object", "encoding", "a").startswith("ERR Command is not available: 'object'") or
          cli("object", "encoding", "a").startswith("ERR Command is not available"),
          "OBJECT answers command-not-available")
    cli("set", "short", "v", "px", "1")
    time.sleep(0.1)
    got = set(cli("randomkey") for _ in range(20))
    check(got == {"a"}, "RANDOMKEY never answers an expired key (got %r)" % got)
    cli("del", "a")
    check(cli("randomkey") == "", "RANDOMKEY on an empty keyspace answers null")
    check(cli("wait", "0", "0") == "0", "WAIT 0 0 answers 0 at once")
    t = time.time()
    check(cli("wait", "1", "100") == "0" and time.time() - t >= 0.09, "WAIT 1 100 waits and answers 0")
    check(cli("wait", "-1", "0") == "ERR invalid or negative count", "WAIT -1 0")
    check(cli("wait", "1", "-5") == "ERR timeout is negative", "WAIT 1 -5")
    check(cli("waitaof", "2", "0", "0") == "ERR value is out of range, value must between 0 and 1",
          "WAITAOF 2 0 0")
    cli("set", "w", "1")
    check(lines("waitaof", "1", "0", "0") == ["1", "0"], "WAITAOF 1 0 0 after a SET answers [1, 0]")


if __name__ == "__main__":
    main()
