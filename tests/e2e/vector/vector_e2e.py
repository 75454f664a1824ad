#!/usr/bin/env python3
"""End-to-end checks of the vector index commands through tools/kvserver on 127.0.0.1, with
redis-cli and a small RESP client of our own (binary FP32 blobs, RESP3, pipelined clients):
argument checks and their exact errors, values and scores, MULTI and EVAL, eight clients
adding and querying across a DROP, a restart with the same data directory, and memory eviction
with --max-memory."""

import base64
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kvtest  # noqa: E402
from kvtest import check, finish  # noqa: E402

PASSWORD = "e2e-vector"


class Err(str):
    """An error reply."""


class Resp:
    """A blocking RESP2/RESP3 connection."""

    def __init__(self, port, proto=2):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.f = self.s.makefile("rb")
        if proto == 3:
            self.call("HELLO", "3", "AUTH", "default", PASSWORD)
        else:
            self.call("AUTH", PASSWORD)

    def send(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            if isinstance(a, str):
                a = a.encode()
            elif isinstance(a, (int, float)):
                a = str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.s.sendall(b"".join(out))

    def read(self):
        line = self.f.readline()
        t, rest = line[:1], line[1:-2]
        if t == b"+":
            return rest.decode()
        if t == b"-":
            return Err(rest.decode())
        if t == b":":
            return int(rest)
        if t == b",":
            return ("double", rest.decode())
        if t == b"_":
            return None
        if t == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.f.read(n + 2)[:-2]
            return data.decode(errors="replace")
        if t in (b"*", b"%", b"~", b">"):
            n = int(rest)
            if n < 0:
                return None
            k = 2 * n if t == b"%" else n
            items = [self.read() for _ in range(k)]
            return ("map", items) if t == b"%" else items
        raise RuntimeError("bad reply %r" % line)

    def call(self, *args):
        self.send(*args)
        return self.read()

    def raw(self, *args):
        """The reply's first line as bytes (for checking reply types)."""
        self.send(*args)
        first = self.f.readline()
        return first

    def close(self):
        self.s.close()


def fp32(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def check_eq(got, want, what):
    check(got == want, "%s (got %r, want %r)" % (what, got, want))


def check_errors(c):
    c.call("DEL", "v", "e", "s")
    check_eq(c.call("VECTOR.CREATE", "v", "DIM", "4", "METRIC", "cosine"), 1, "CREATE is 1")
    check_eq(c.call("VECTOR.CREATE", "v", "DIM", "4", "METRIC", "COSINE", "EXISTSOK"), 0,
             "CREATE again with EXISTSOK is 0")
    cases = [
        (("VECTOR.CREATE", "v", "DIM", "8", "METRIC", "cosine", "EXISTSOK"),
         "ERR Index v already exists with a different configuration"),
        (("VECTOR.CREATE", "v", "DIM", "4", "METRIC", "cosine"), "ERR Index v already exists"),
        (("VECTOR.CREATE", "x", "DIM", "0", "METRIC", "cosine"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.CREATE", "x", "DIM", "32769", "METRIC", "cosine"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.CREATE", "x", "DIM", "-1", "METRIC", "cosine"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.CREATE", "v", "DIM", "4"),
         "ERR wrong number of arguments for 'vector.create' command"),
        (("VECTOR.CREATE", "x", "DIM", "4", "EXISTSOK", "EXISTSOK"), "ERR syntax error"),
        (("VECTOR.CREATE", "x", "DIM", "4", "METRIC", "manhattan"), "ERR syntax error"),
        (("VECTOR.ADD", "v", "a", "VALUES", "2", "1"), "ERR syntax error"),
        (("VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2", "FP32", "xxxx"), "ERR syntax error"),
        (("VECTOR.ADD", "v", "a", "VALUES", "0", "1"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.ADD", "v", "a", "VALUES", "18446744073709551615", "1"), "ERR syntax error"),
        (("VECTOR.ADD", "v", "a", "VALUES", "1", "abc"), "ERR value is not a valid float"),
        (("VECTOR.ADD", "v", "a", "VALUES", "1", "1e39"), "ERR value is not a valid float"),
        (("VECTOR.ADD", "v", "a", "FP32", b"123456"),
         "ERR FP32 blob length must be a non-zero multiple of 4"),
        (("VECTOR.ADD", "v", "a", "BASE64-FP32", "!!!!"), "ERR invalid base64-encoded FP32 vector"),
        (("VECTOR.ADD", "v", "a", "BASE64-FP32", base64.b64encode(b"123456").decode()),
         "ERR FP32 blob length must be a non-zero multiple of 4"),
        (("VECTOR.ADD", "v", "", "VALUES", "1", "1"), "ERR vector ID cannot be empty"),
        (("VECTOR.ADD", "v", "a", "x", "VALUES"),
         "ERR syntax error"),
        (("VECTOR.ADD", "v", "a", "FP32", fp32(1, 2)),
         "ERR vector dimension mismatch: expected 4, got 2"),
        (("VECTOR.ADD", "v", "z", "VALUES", "4", "0", "0", "0", "0"),
         "cosine metric does not accept zero vectors"),
        (("VECTOR.ADD", "v", "n", "VALUES", "4", "nan", "0", "0", "1"),
         "f32 vector contains a non-finite value"),
        (("VECTOR.QUERY", "v", "TOPK", "3", "VALUES", "2", "1", "2"),
         "ERR vector dimension mismatch: expected 4, got 2"),
        (("VECTOR.QUERY", "v", "TOPK", "1001", "VALUES", "1", "1"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.QUERY", "v", "TOPK", "0", "VALUES", "1", "1"),
         "ERR value is not an integer or out of range"),
        (("VECTOR.QUERY", "v", "VALUES", "2", "1", "2"), "ERR syntax error"),
        (("VECTOR.QUERY", "v", "TOPK", "3", "FP32", fp32(1, 2, 3, 4), "VALUES"),
         "ERR syntax error"),
        (("VECTOR.QUERY", "v", "TOPK", "3", "VALUES", "1", "1", "PROFILE"),
         "ERR wrong number of arguments for 'vector.query' command"),
        (("VECTOR.QUERY", "v", "TOPK", "3", "VALUES", "1", "1", "PROFILE", "slow"),
         "ERR syntax error"),
        (("VECTOR.GET", "nokey", "a"), "ERR Index nokey is not found"),
        (("VECTOR.GET", "v"), "ERR wrong number of arguments for 'vector.get' command"),
    ]
    for args, want in cases:
        got = c.call(*args)
        check(isinstance(got, Err) and got == want,
              "%s -> %r (got %r)" % (" ".join(a if isinstance(a, str) else "<blob>"
                                              for a in args), want, got))
    check_eq(c.call("VECTOR.COUNT", "v"), 0, "refusals changed nothing")
    check_eq(c.call("VECTOR.CREATE", "big", "DIM", "32768", "METRIC", "dot"), 1, "DIM 32768")
    check_eq(c.call("VECTOR.DROP", "big"), 1, "DROP of an index is 1")
    c.call("SET", "s", "1")
    for args in (("VECTOR.CREATE", "s", "DIM", "4", "METRIC", "dot"), ("VECTOR.COUNT", "s"),
                 ("VECTOR.INFO", "s"), ("VECTOR.GET", "s", "a"), ("VECTOR.DROP", "s"),
                 ("VECTOR.ADD", "s", "a", "VALUES", "1", "1")):
        got = c.call(*args)
        check(isinstance(got, Err) and got.startswith("WRONGTYPE"), "%s on a string: WRONGTYPE"
              % args[0])
    check_eq(c.call("VECTOR.INFO", "nokey"), None, "INFO of a missing key is null")
    check_eq(c.call("VECTOR.COUNT", "nokey"), 0, "COUNT of a missing key is 0")
    check_eq(c.call("VECTOR.DROP", "nokey"), 0, "DROP of a missing key is 0")
    c.call("DEL", "s")


def check_values(c, c3):
    check_eq(c.call("VECTOR.ADD", "v", "a", "VALUES", "4", "0.1", "0", "0", "1"), 1, "ADD is 1")
    check_eq(c.call("VECTOR.ADD", "v", "a", "VALUES", "4", "0.1", "0", "0", "1"), 0,
             "ADD again is 0")
    check_eq(c.call("VECTOR.GET", "v", "a"), ["0.10000000149011612", "0", "0", "1"],
             "GET shows the stored 32-bit values")
    check_eq(c.raw("VECTOR.GET", "v", "missing"), b"*-1\r\n", "GET of a missing id is *-1")
    check_eq(c3.raw("VECTOR.GET", "v", "missing"), b"_\r\n", "RESP3 GET of a missing id is _")
    check_eq(c.call("VECTOR.INFO", "v"), ["dimension", 4, "metric", "COSINE"],
             "INFO is a flat array in RESP2")
    check_eq(c3.call("VECTOR.INFO", "v"), ("map", ["dimension", 4, "metric", "COSINE"]),
             "INFO is a map in RESP3")
    check_eq(c3.raw("VECTOR.INFO", "nokey"), b"_\r\n", "RESP3 INFO of a missing key is _")
    check_eq(c.raw("VECTOR.INFO", "nokey"), b"$-1\r\n", "RESP2 INFO of a missing key is $-1")
    # a blob at an odd offset inside the request
    blob = fp32(0.5, 0.25, 0, 1)
    check_eq(c.call("VECTOR.ADD", "v", "odd", "FP32", blob), 1, "FP32 blob accepted")
    check_eq(c.call("VECTOR.ADD", "v", "odd2", "BASE64-FP32",
                    base64.encodebytes(blob).decode()), 1,
             "BASE64-FP32 with a line break accepted")
    check_eq(c.call("VECTOR.GET", "v", "odd2"), ["0.5", "0.25", "0", "1"], "BASE64 values")
    check_eq(c.call("VECTOR.COUNT", "v"), 3, "COUNT exact")
    check_eq(c.call("VECTOR.DEL", "v", "odd"), 1, "DEL is 1")
    check_eq(c.call("VECTOR.DEL", "v", "odd"), 0, "DEL again is 0")
    check_eq(c.call("VECTOR.COUNT", "v"), 2, "COUNT after DEL")

    c.call("VECTOR.CREATE", "e", "DIM", "2", "METRIC", "EUCLIDEAN")
    c.call("VECTOR.ADD", "e", "p", "VALUES", "2", "3", "4")
    check_eq(c.call("VECTOR.QUERY", "e", "TOPK", "1", "VALUES", "2", "3", "4"), [["p", "1"]],
             "euclidean query at the point scores 1")
    check_eq(c.call("VECTOR.QUERY", "e", "TOPK", "1", "VALUES", "2", "0", "0"),
             [["p", "0.038461539894342422"]], "euclidean query at the origin")
    got = c3.call("VECTOR.QUERY", "e", "TOPK", "1", "VALUES", "2", "3", "4")
    check_eq(got, [["p", ("double", "1")]], "RESP3 scores are doubles")
    c.call("VECTOR.DROP", "e")

    # a hand-made set: points on a line, the neighbours of 0 are in distance order
    c.call("VECTOR.CREATE", "line", "DIM", "2", "METRIC", "EUCLIDEAN")
    for i in range(40):
        c.call("VECTOR.ADD", "line", "p%d" % i, "VALUES", "2", str(i), "0")
    hits = c.call("VECTOR.QUERY", "line", "TOPK", "5", "VALUES", "2", "10.2", "0",
                  "PROFILE", "PRECISE")
    check_eq([h[0] for h in hits], ["p10", "p11", "p9", "p12", "p8"], "exact neighbours in order")
    check_eq(c.call("VECTOR.COUNT", "line"), 40, "COUNT of the line")
    c.call("VECTOR.DROP", "line")


def check_multi_eval(c, port):
    c.call("MULTI")
    check_eq(c.call("VECTOR.ADD", "v", "a", "VALUES", "0"),
             Err("ERR value is not an integer or out of range"), "bad ADD inside MULTI")
    check_eq(c.call("VECTOR.ADD", "v", "m", "VALUES", "4", "1", "0", "0", "0"), "QUEUED",
             "valid ADD is QUEUED")
    got = c.call("EXEC")
    check(isinstance(got, Err) and got.startswith("EXECABORT"), "EXEC fails (%r)" % got)
    c.call("MULTI")
    c.call("VECTOR.ADD", "v", "m", "VALUES", "4", "1", "0", "0", "0")
    c.call("VECTOR.COUNT", "v")
    check_eq(c.call("EXEC"), [1, 3], "ADD runs in-lock at EXEC")
    got = c.call("EVAL", "return {redis.call('VECTOR.ADD', KEYS[1], 'e1', 'VALUES', '4', "
                 "'0', '1', '0', '0'), redis.call('VECTOR.COUNT', KEYS[1])}", "1", "v")
    check_eq(got, [1, 4], "EVAL runs vector commands")


def check_concurrent_drop(port):
    """Eight clients add and query while another drops and re-creates the index: every reply is
    a result or one of the two refusals an index dropped under an operation gets."""
    import time
    c = Resp(port)
    c.call("VECTOR.CREATE", "cv", "DIM", "8", "METRIC", "EUCLIDEAN")
    allowed = {"ERR Index cv is not found", "ERR the write to vector index cv did not take effect"}
    bad = []
    seen = {"added": 0, "refused": 0}
    lock = threading.Lock()
    stop = threading.Event()

    def worker(n):
        w = Resp(port)
        rnd = random.Random(n)
        i = 0
        while not stop.is_set() and i < 400:
            vec = [str(rnd.random()) for _ in range(8)]
            r = w.call("VECTOR.ADD", "cv", "w%d-%d" % (n, i), "VALUES", "8", *vec)
            q = w.call("VECTOR.QUERY", "cv", "TOPK", "5", "VALUES", "8", *vec)
            with lock:
                for got, ok in ((r, r in (0, 1)), (q, isinstance(q, list))):
                    if isinstance(got, Err):
                        seen["refused"] += 1
                        if got not in allowed:
                            bad.append(got)
                    elif not ok:
                        bad.append(got)
                seen["added"] += r == 1
            i += 1
        w.close()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for _ in range(8):
        time.sleep(0.05)
        check_eq(c.call("VECTOR.DROP", "cv"), 1, "DROP under load")
        c.call("VECTOR.CREATE", "cv", "DIM", "8", "METRIC", "EUCLIDEAN")
    stop.set()
    for t in threads:
        t.join()
    check(not bad, "8 clients across DROPs get only the expected replies (%r)" % bad[:3])
    check(seen["added"] > 0, "writes went through between the DROPs (%r)" % seen)
    check(isinstance(c.call("VECTOR.COUNT", "cv"), int), "index answers after the storm")
    c.call("VECTOR.DROP", "cv")
    c.close()


def fill(c, name, n, dim, seed):
    c.call("VECTOR.CREATE", name, "DIM", str(dim), "METRIC", "COSINE")
    rnd = random.Random(seed)
    vecs = {}
    for i in range(n):
        v = [rnd.uniform(-1, 1) for _ in range(dim)]
        vecs["id%d" % i] = v
        c.send("VECTOR.ADD", name, "id%d" % i, "FP32", fp32(*v))
    for _ in range(n):
        c.read()
    return vecs


def snapshot(c, name, vecs, probes):
    return (c.call("VECTOR.COUNT", name), c.call("VECTOR.INFO", name),
            [c.call("VECTOR.GET", name, k) for k in sorted(vecs)[:20]],
            [c.call("VECTOR.QUERY", name, "TOPK", "5", "FP32", fp32(*p), "PROFILE", "PRECISE")
             for p in probes])


def check_restart():
    d = tempfile.mkdtemp(prefix="zv_e2e_vec_")
    try:
        p = kvtest.start(PASSWORD, "--data-dir", d)
        c = Resp(p.port)
        vecs = fill(c, "r1", 600, 16, 1)
        c.call("VECTOR.CREATE", "r2", "DIM", "3", "METRIC", "DOT")
        c.call("VECTOR.ADD", "r2", "x", "VALUES", "3", "1", "2", "3")
        c.call("VECTOR.CREATE", "gone", "DIM", "3", "METRIC", "DOT")
        c.call("VECTOR.ADD", "gone", "x", "VALUES", "3", "1", "2", "3")
        check_eq(c.call("DEL", "gone"), 1, "DEL of an index")
        check_eq(c.call("VECTOR.CREATE", "gone", "DIM", "3", "METRIC", "DOT"), 1, "re-create")
        check_eq(c.call("VECTOR.COUNT", "gone"), 0, "re-created index starts empty")
        check_eq(c.call("DBSIZE"), 3, "DBSIZE counts each index once")
        check_eq(sorted(c.call("KEYS", "*")), ["gone", "r1", "r2"], "KEYS shows only the names")
        probes = [vecs["id%d" % i] for i in range(0, 600, 97)]
        before = snapshot(c, "r1", vecs, probes)
        before2 = c.call("VECTOR.GET", "r2", "x")
        c.close()
        kvtest.stop(p)
        p = kvtest.start(PASSWORD, "--data-dir", d)
        c = Resp(p.port)
        after = snapshot(c, "r1", vecs, probes)
        check(after == before, "after a restart the index answers as before")
        check_eq(c.call("VECTOR.GET", "r2", "x"), before2, "second index after restart")
        check_eq(c.call("VECTOR.COUNT", "gone"), 0, "re-created index still empty")
        check_eq(c.call("VECTOR.ADD", "r1", "new", "VALUES", "16", *(["0.5"] * 16)), 1,
                 "restored index takes writes")
        c.close()
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_eviction():
    d = tempfile.mkdtemp(prefix="zv_e2e_vecmem_")
    try:
        p = kvtest.start(PASSWORD, "--data-dir", d, "--max-memory", str(2 * 1048576))
        c = Resp(p.port)
        vecs = fill(c, "m", 300, 32, 2)
        c.call("VECTOR.CREATE", "m2", "DIM", "2", "METRIC", "EUCLIDEAN")
        c.call("VECTOR.ADD", "m2", "x", "VALUES", "2", "1", "1")
        big = "x" * 4096
        for i in range(2000):
            c.send("SET", "pad%d" % i, big)
        for _ in range(2000):
            c.read()
        info = c.call("INFO", "stats")
        evicted = [int(l.split(":")[1]) for l in info.splitlines() if l.startswith("evicted_keys:")]
        check(evicted and evicted[0] > 0, "memory pressure evicted keys (%r)" % evicted)
        got = [c.call("VECTOR.GET", "m", k) for k in ("id0", "id150", "id299")]
        want = [[f32(x) for x in vecs[k]] for k in ("id0", "id150", "id299")]
        got = [[float(x) for x in g] if isinstance(g, list) else g for g in got]
        check(got == want, "vectors read back after eviction pressure")
        check_eq(c.call("VECTOR.COUNT", "m"), 300, "count after eviction pressure")
        check_eq(c.call("VECTOR.QUERY", "m2", "TOPK", "1", "VALUES", "2", "1", "1"), [["x", "1"]],
                 "small index answers after eviction pressure")
        c.close()
        kvtest.stop(p)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    p = kvtest.start(PASSWORD)
    try:
        c = Resp(p.port)
        c3 = Resp(p.port, 3)
        check_errors(c)
        check_values(c, c3)
        check_multi_eval(c, p.port)
        out = subprocess.run(["redis-cli", "-p", str(p.port), "--no-auth-warning", "-a", PASSWORD,
                              "VECTOR.GET", "v", "a"], capture_output=True, text=True).stdout
        check_eq(out.split(), ["0.10000000149011612", "0", "0", "1"], "redis-cli GET")
        check_concurrent_drop(p.port)
        c.close()
        c3.close()
    finally:
        kvtest.stop(p)
    check_restart()
    check_eviction()
    finish()


if __name__ == "__main__":
    main()
