#!/usr/bin/env python3
"""Random commands against tools/kvserver on 127.0.0.1: every command the server registers
(those that would block, change the connection, stop or reconfigure the server aside), with
arguments drawn from keys of every kind, numbers at and past their limits, option words, binary
strings and small scripts, from seeded generators so that a failure repeats.

In memory, three clients at once on shared keys: every request gets one well-formed reply; then
connections of broken framing, each of which the server closes once its client has ended it;
and the server answers and stops cleanly afterwards, with no crash text on stderr. Over each disk
store, one client: after a stop and a restart every key without an expiry holds what it held
before (its type and value, read back kind by kind)."""

import errno
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish, resp, stopped  # noqa: E402

PASSWORD = "e2e-random"
SANITIZED = bool(os.environ.get("ZV_SANITIZE"))
# Blocking, connection-state, server-wide and replication commands: each would stall or change
# the client, the other clients or the server's settings rather than a key.
SKIP = {"shutdown", "debug", "monitor", "subscribe", "psubscribe", "ssubscribe", "unsubscribe",
        "punsubscribe", "sunsubscribe", "quit", "reset", "auth", "hello", "acl", "config",
        "client", "wait", "waitaof", "failover", "replicaof", "slaveof", "sync", "psync",
        "migrate", "blpop", "brpop", "brpoplpush", "blmove", "bzpopmin", "bzpopmax", "blmpop",
        "bzmpop", "xread", "xreadgroup", "exec", "multi", "watch", "discard", "save", "bgsave",
        "bgrewriteaof", "flushall", "flushdb", "swapdb", "select", "move", "cluster", "readonly",
        "readwrite", "latency", "module", "replconf", "script", "function", "fcall", "fcall_ro",
        "pfdebug", "pfselftest"}
KEYS = ["k%d" % i for i in range(6)] + ["{t}a", "{t}b", ""]
WORDS = ["EX", "PX", "EXAT", "PXAT", "NX", "XX", "GT", "LT", "CH", "INCR", "WITHSCORES", "LIMIT",
         "COUNT", "MATCH", "TYPE", "BYSCORE", "BYLEX", "REV", "MAXLEN", "MINID", "~", "=", "ID",
         "GROUP", "STREAMS", "NOACK", "JUSTID", "IDLE", "TIME", "RETRYCOUNT", "FORCE", "KEEPTTL",
         "GET", "RANK", "LEN", "LEFT", "RIGHT", "BEFORE", "AFTER", "AGGREGATE", "SUM", "MIN",
         "MAX", "WEIGHTS", "STORE", "BY", "ASC", "DESC", "ALPHA", "SET", "OVERFLOW", "WRAP", "SAT",
         "FAIL", "INCRBY", "i8", "u63", "i64", "#3", "BIT", "BYTE", "FIELDS", "FNX", "FXX",
         "PERSIST", "NOMKSTREAM", "MKSTREAM", "ENTRIESREAD", "CREATE", "DESTROY", "SETID",
         "CREATECONSUMER", "DELCONSUMER", "CONSUMERS", "STREAM", "FULL", "GROUPS", "WITHVALUES",
         "IDX", "STRLEN", "FROMLONLAT", "FROMMEMBER", "BYRADIUS", "BYBOX", "m", "km", "WITHCOORD",
         "WITHDIST", "ANY", "STOREDIST", "REPLACE", "ABSTTL", "FREQ", "COPY", "ENCODING", "HELP",
         "USAGE", "SAMPLES", "RESET", "LOAD", "EXISTS", "LIST", "DELETE", "$", ".", "$.a", "$..*",
         "[1]", '{"a":[1,2,{"b":null}]}', "[]", '"s"']
# Offsets and counts stay below what would make a value of hundreds of megabytes (a bit at
# 2^32 is a 512 MB string): the limits are checked, not the machine's memory.
NUMS = ["0", "1", "-1", "2", "3", "10", "-10", "100", "100000", "9223372036854775807",
        "-9223372036854775808", "9223372036854775808", "18446744073709551615", "1e308",
        "-1e308", "1.5", "nan", "inf", "-inf", "+inf", "(1", "[a", "(a", "-", "+", "*", "0-1",
        "1-0", "0-0", "18446744073709551615-18446744073709551615", "1-*", " 1", "1 ", "", "00",
        "-0", "0x10"]
SCRIPTS = ["return redis.call(ARGV[1], KEYS[1])",
           "return redis.pcall(ARGV[1], KEYS[1], ARGV[2])",
           "return {1, 2, {3, 'x'}, redis.call('TYPE', KEYS[1])}",
           "return cjson.encode({a = ARGV[1]})", "return cjson.decode(ARGV[1])",
           "return struct.pack('>i', ARGV[1])", "return cmsgpack.unpack(ARGV[1])",
           "return bit.band(ARGV[1], 7)", "return redis.sha1hex(ARGV[1])", "error(ARGV[1])",
           "return redis.error_reply(ARGV[1])", "return 3.99",
           "return tostring(tonumber(ARGV[1]))", "return string.format('%d %s', ARGV[1], ARGV[2])"]


class Replies:
    """Reads whole RESP2 replies from a socket; ValueError on a reply that is not well-formed,
    EOFError once the server has closed the connection."""

    def __init__(self, s):
        self.s = s
        self.buf = b""

    def fill(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read(self):
        line = self.line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return line
        if kind == b":":
            int(rest)
            return line
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            self.fill(n + 2)
            data, end, self.buf = self.buf[:n], self.buf[n:n + 2], self.buf[n + 2:]
            if end != b"\r\n":
                raise ValueError("bulk reply of %d bytes not ended by CRLF" % n)
            return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise ValueError("reply starts with %r" % line[:20])


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    r = Replies(s)
    s.sendall(resp("AUTH", PASSWORD))
    r.read()
    return s, r


def command_names():
    """The commands the server registers, read from its command table's sources."""
    src = os.path.join(os.environ.get("ZV_SOURCE_DIR", "."), "kv", "commands")
    names = set()
    for f in os.listdir(src):
        if f.endswith(".cc"):
            with open(os.path.join(src, f)) as fh:
                names.update(re.findall(r'Register\("([A-Z][A-Z0-9_.]*)"', fh.read()))
    return sorted(n.lower() for n in names if n.lower() not in SKIP)


# A key of each kind among the random commands' keys, written before them and after each
# FLUSHDB among them.
FIRST = [["SET", "k0", "v"], ["RPUSH", "k1", "a", "b"], ["SADD", "k2", "a", "b"],
         ["HSET", "k3", "f", "v"], ["ZADD", "k4", "1", "a"], ["XADD", "k5", "1-1", "f", "v"],
         ["XGROUP", "CREATE", "k5", "g", "0"], ["XREADGROUP", "GROUP", "g", "c", "STREAMS", "k5",
                                                 ">"]]


def requests(seed, count, names):
    rnd = random.Random(seed)

    def arg():
        x = rnd.random()
        if x < 0.35:
            return rnd.choice(KEYS)
        if x < 0.6:
            return rnd.choice(NUMS)
        if x < 0.8:
            return rnd.choice(WORDS)
        if x < 0.9:
            return "v" * rnd.choice([0, 1, 5, 64, 300, 5000])
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(8)))

    for i in range(count):
        if i % 4000 == 0:
            if i:
                yield ["FLUSHDB"]
            yield from FIRST
        elif rnd.random() < 0.05:
            yield (["EVAL", rnd.choice(SCRIPTS), "1", rnd.choice(KEYS)] +
                   [arg() for _ in range(rnd.randrange(3))])
        else:
            yield [rnd.choice(names)] + [arg() for _ in range(rnd.choice([0, 1, 1, 2, 2, 3, 3, 4,
                                                                         5, 6, 8]))]


def run_client(port, seed, count, names, faults):
    """Sends the seed's requests one at a time; notes the first that got no well-formed reply."""
    try:
        s, r = connect(port)
    except OSError as e:
        faults.append("seed %d: no connection: %r" % (seed, e))
        return
    last = None
    try:
        for req in requests(seed, count, names):
            last = req
            s.sendall(resp(*req))
            r.read()
    except (OSError, EOFError, ValueError) as e:
        faults.append("seed %d: %r after %r" % (seed, e, [a[:40] for a in last]))
    finally:
        s.close()


def malformed(port, seed, count, faults):
    """Connections of broken framing (wrong and huge array and bulk lengths, stray type bytes,
    unterminated inline commands, binary noise; half of them authenticated first), each ended
    by the client: the server must close every one within the time-out, whatever it answered."""
    rnd = random.Random(seed)
    pieces = [b"*", b"$", b"+", b"-", b":", b"%", b"~", b">", b"_", b",", b"#", b"!", b"=",
              b"(", b"|", b"\r\n", b"\r", b"\n", b"0", b"1", b"-1", b"-2", b"2147483648",
              b"9223372036854775807", b"99999999999", b"536870912", b"3", b"SET", b"GET",
              b"PING", b"AUTH", b" ", b"\"", b"'", b"\\x4", b"\x00", b"\xff", b"a" * 70000]

    def frame():
        x = rnd.random()
        if x < 0.3:
            return b"".join(rnd.choice(pieces) for _ in range(rnd.randrange(1, 12)))
        if x < 0.6:
            n = rnd.choice([0, 1, 2, 3, -1, 5, 1000000])
            out = b"*%d\r\n" % n
            for _ in range(min(abs(n), 4)):
                a = rnd.choice([b"SET", b"GET", b"k", b"v" * rnd.randrange(10), b"PING"])
                out += b"$%d\r\n%s\r\n" % (len(a) + rnd.choice([0, 0, 1, -1, 100, -100]), a)
            return out
        if x < 0.8:
            return b" ".join(rnd.choice([b"SET", b"GET", b"k", b'"a b"', b"'x'", b'"\\x4',
                                         b'"open', b"PING"])
                             for _ in range(rnd.randrange(1, 5))) + rnd.choice([b"\r\n", b"\n"])
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 64)))

    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            faults.append("malformed framing, seed %d, connection %d: %r" % (seed, i, e))
            return
        with s:
            try:
                if rnd.random() < 0.5:
                    s.sendall(resp("AUTH", PASSWORD))
                s.sendall(b"".join(frame() for _ in range(rnd.randrange(1, 6))))
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
            except OSError as e:
                # The server may refuse the framing and close first.
                if e.errno not in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN):
                    faults.append("malformed framing, seed %d, connection %d: %r" % (seed, i, e))
                    return


def snapshot(port):
    """Every key without an expiry: its type and its value, read kind by kind."""
    s, r = connect(port)

    def call(*args):
        s.sendall(resp(*args))
        return r.read()

    keys, cursor = set(), b"0"
    while True:
        cursor, page = call("SCAN", cursor, "COUNT", 1000)
        keys.update(page)
        if cursor == b"0":
            break
    reads = {b"string": [("GET",)], b"list": [("LRANGE", 0, -1)], b"set": [("SMEMBERS",)],
             b"hash": [("HGETALL",)], b"zset": [("ZRANGE", 0, -1, "WITHSCORES")],
             b"stream": [("XRANGE", "-", "+"), ("XINFO", "STREAM")]}
    out = {}
    for k in keys:
        if call("PTTL", k) != b":-1":
            continue
        t = call("TYPE", k)[1:]
        if t == b"none":
            continue
        values = []
        for read in reads.get(t, [("DUMP",)]):
            v = call(read[0], k, *read[1:])
            if t in (b"set", b"hash"):
                # Members in no order of their own: compared as sorted members or pairs.
                v = sorted(v) if t == b"set" else sorted(zip(v[0::2], v[1::2]))
            values.append(v)
        out[k] = (t, values)
    s.close()
    return out


def main():
    names = command_names()
    check(len(names) > 150, "the command table's sources name the commands (%d)" % len(names))
    scale = 4 if SANITIZED else 1
    tmp = tempfile.mkdtemp(prefix="kvrandom")
    try:
        errpath = os.path.join(tmp, "memory.err")
        with open(errpath, "w") as errfile:
            p = kvtest.start(PASSWORD, stderr=errfile)
        faults = []
        ts = [threading.Thread(target=run_client, args=(p.port, seed, 12000 // scale, names,
                                                       faults)) for seed in (1, 2, 3)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        check(not faults, "in memory, three clients at once: every request has one well-formed "
              "reply %s" % faults[:3])
        faults = []
        malformed(p.port, 6, 800 // scale, faults)
        check(not faults, "every connection of broken framing is closed once its client ends it "
              "%s" % faults[:1])
        s, r = connect(p.port)
        s.sendall(resp("PING"))
        check(r.read() == b"+PONG", "the server answers after the random commands")
        s.close()
        stopped(p, errpath, "in memory")

        for db_type, seed in (("lsm", 4), ("btree", 5)):
            d = os.path.join(tmp, db_type)
            errpath = os.path.join(tmp, db_type + ".err")
            with open(errpath, "w") as errfile:
                p = kvtest.start(PASSWORD, "--data-dir", d, "--db-type", db_type, stderr=errfile)
            faults = []
            run_client(p.port, seed, 8000 // scale, names, faults)
            check(not faults, "%s: every request has one well-formed reply %s" %
                  (db_type, faults[:3]))
            before = snapshot(p.port)
            stopped(p, errpath, db_type)
            with open(errpath, "w") as errfile:
                p = kvtest.start(PASSWORD, "--data-dir", d, "--db-type", db_type, stderr=errfile)
            after = snapshot(p.port)
            differ = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            kinds = sorted(set(t.decode() for t, _ in before.values()))
            check(len(kinds) >= 4 and not differ,
                  "%s: after a restart the %d keys without an expiry (%s) hold what they held "
                  "(%d differ: %r)" % (db_type, len(before), ", ".join(kinds), len(differ),
                                       differ[:5]))
            stopped(p, errpath, db_type + " after the restart")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
finish()
