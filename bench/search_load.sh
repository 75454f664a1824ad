#!/usr/bin/env bash
# Full-text search load against tools/kvserver, with ratios beside a baseline of the same run:
#   - writes: redis-benchmark HSET on 50,000 random keys (-r 50000) under the prefix of a search
#     index, against the same HSET on keys no index covers (aim: covered at least 0.5 of
#     uncovered), pipeline depths 16 and 1;
#   - queries: SEARCH.QUERY NOCONTENT of a term held by 100 of the 50,000 covered hashes,
#     against a client-side scan that finds the same keys (SCAN MATCH over the prefix, HGET of
#     the field, pipelined, the same match); the two key sets are checked equal (aim: queries
#     100 times as many per second as scans).
#
#   bench/search_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-200000}"
. "$(dirname "$0")/lib/kvserver.sh"
kv_start search_load "$build"

echo "search_load: $requests requests per write test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
kv_cli SEARCH.CREATE bidx ON HASH PREFIX 1 cov: SCHEMA name TEXT n U64 FAST >/dev/null
for p in 16 1; do
  unc=$(kv_rate "$requests" "$p" -r 50000 HSET unc:__rand_int__ name "plain words here" n 7)
  cov=$(kv_rate "$requests" "$p" -r 50000 HSET cov:__rand_int__ name "plain words here" n 7)
  echo "-P $p  HSET uncovered: $unc rps, covered: $cov rps, covered/uncovered $(
    python3 -c "print('%.2f' % ($cov / $unc))")"
done
kv_cli SEARCH.WAITINDEXING bidx >/dev/null

python3 - "$kv_port" "$kv_password" <<'PY'
import socket, sys, time

port, password = int(sys.argv[1]), sys.argv[2]
QUERY = '{"name":"needle"}'


class Conn:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.buf = b""
        self.call("AUTH", password)

    def send(self, cmds):
        out = []
        for args in cmds:
            out.append(b"*%d\r\n" % len(args))
            for a in args:
                a = a.encode() if isinstance(a, str) else a
                out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.s.sendall(b"".join(out))

    def line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.s.recv(1 << 20)
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l

    def read(self):
        l = self.line()
        t, rest = l[:1], l[1:]
        if t in (b"+", b":", b","):
            return rest
        if t == b"-":
            raise RuntimeError(rest.decode())
        if t == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(1 << 20)
            v, self.buf = self.buf[:n], self.buf[n + 2:]
            return v
        if t == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise RuntimeError("unexpected reply %r" % l)

    def call(self, *args):
        self.send([args])
        return self.read()

    def pipeline(self, cmds):
        self.send(cmds)
        return [self.read() for _ in cmds]


c = Conn()
c.pipeline([["HSET", "cov:needle:%d" % i, "name", "a needle in words", "n", "1"]
            for i in range(100)])
c.call("SEARCH.WAITINDEXING", "bidx")


def query():
    return sorted(h[0] for h in c.call("SEARCH.QUERY", "bidx", QUERY, "NOCONTENT", "LIMIT", "1000"))


def scan():
    found, cursor = [], b"0"
    while True:
        cursor, keys = c.call("SCAN", cursor, "MATCH", "cov:*", "COUNT", "1000")
        names = c.pipeline([["HGET", k, "name"] for k in keys]) if keys else []
        found += [k for k, v in zip(keys, names) if v is not None and b"needle" in v.split()]
        if cursor == b"0":
            return sorted(found)


def rate(fn, seconds):
    n, start = 0, time.perf_counter()
    while True:
        result = fn()
        n += 1
        took = time.perf_counter() - start
        if took >= seconds:
            return n / took, result


q_rate, q_keys = rate(query, 2.0)
s_rate, s_keys = rate(scan, 2.0)
if q_keys != s_keys or len(q_keys) != 100:
    print("search_load: the query found %d keys, the scan %d: not the same set"
          % (len(q_keys), len(s_keys)))
    sys.exit(1)
print("SEARCH.QUERY NOCONTENT: %.1f per second, client-side scan: %.2f per second, "
      "query/scan %.0f (%d equal keys of %s)" % (q_rate, s_rate, q_rate / s_rate, len(q_keys),
                                                 c.call("DBSIZE").decode()))
PY
