"""REST access on the key-value port, end to end: curl against kvserver (token from
ACL RESTTOKEN), then the keep-alive, streaming and limit cases over raw sockets."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kvtest  # noqa: E402
from kvtest import check  # noqa: E402

PASSWORD = "rest-secret"


def cli(port, *args):
    out = subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning"] +
                         list(args), capture_output=True, text=True, timeout=10)
    return out.stdout.strip()


def curl(port, path, *opts, data=None, token=None, method=None):
    """(status, headers dict with lower-case names, body bytes) of one curl request."""
    argv = ["curl", "-s", "-i", "--max-time", "10"]
    if token:
        argv += ["-H", "Authorization: Bearer " + token]
    if method:
        argv += ["-X", method]
    if data is not None:
        argv += ["--data-binary", data]
    argv += list(opts) + ["http://127.0.0.1:%d%s" % (port, path)]
    raw = subprocess.run(argv, capture_output=True, timeout=20).stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def jbody(body):
    try:
        return json.loads(body)
    except ValueError:
        return None


def raw_exchange(port, data, want=1, timeout=5.0):
    """Sends bytes on one connection and reads until `want` responses (by Content-Length)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    s.sendall(data)
    buf = b""
    got = []
    while len(got) < want:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                s.close()
                return got
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        n = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                n = int(line.split(b":")[1])
        while len(rest) < n:
            rest += s.recv(65536)
        got.append((head.decode("latin-1"), rest[:n]))
        buf = rest[n:]
    s.close()
    return got


class Sse:
    """A streaming GET read line by line on its own thread."""

    def __init__(self, port, path, token):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" %
                        (path, token)).encode())
        self.events = []
        self.head = b""
        self.buf = b""
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        try:
            while True:
                chunk = self.s.recv(65536)
                if not chunk:
                    return
                self.buf += chunk
                if not self.head and b"\r\n\r\n" in self.buf:
                    self.head, _, self.buf = self.buf.partition(b"\r\n\r\n")
                for line in self.buf.split(b"\n"):
                    pass
                self.events = [l[6:].decode() for l in self.buf.split(b"\n")
                               if l.startswith(b"data: ")]
        except OSError:
            return

    def close(self):
        self.s.close()


def main():
    p = kvtest.start(PASSWORD, "--max-request-size", "4096")
    port = p.port
    try:
        run(port)
    finally:
        kvtest.stop(p)
    # A fresh server, so that no earlier failure counts.
    p = kvtest.start(PASSWORD, "--max-clients", "1")
    try:
        run_blacklist(p.port)
        run_conn_limit(p.port)
    finally:
        kvtest.stop(p)
    p = kvtest.start(PASSWORD)
    try:
        run_stress(p.port)
    finally:
        kvtest.stop(p, must_exit_cleanly=True)
    kvtest.finish()


def run(port):
    tok = cli(port, "ACL", "RESTTOKEN", "default", PASSWORD)
    check(len(tok) > 20, "ACL RESTTOKEN gives a token")

    # Single commands from the path, the query and the body.
    st, h, b = curl(port, "/set/foo/bar", token=tok)
    check(st == 200 and b == b'{"result":"OK"}', "SET answers OK: %d %r" % (st, b))
    check(h.get("nelvora-sync-token", "") not in ("", "0"), "SET carries a sync token")
    check(h.get("server", "").startswith("Nelvora Redis Database ("), "Server header")
    st, h, b = curl(port, "/get/foo", token=tok)
    check(b == b'{"result":"bar"}', "GET plain: %r" % b)
    st, h, b = curl(port, "/get/foo", "-H", "Nelvora-Encoding: base64", token=tok)
    check(b == b'{"result":"YmFy"}', "GET base64: %r" % b)
    st, h, b = curl(port, "/get/foo", "-H", "Nelvora-Response-Format: resp2", token=tok)
    check(b == b"$3\r\nbar\r\n" and h.get("content-type") == "application/octet-stream",
          "GET resp2: %r" % b)
    st, h, b = curl(port, "/get/foo", "-H", "Nelvora-Encoding: BASE64", token=tok)
    check(st == 400 and jbody(b) == {"error": 'ERR invalid Nelvora-Encoding header: "BASE64"'},
          "BASE64 refused: %d %r" % (st, b))
    for body, want in [("[]", "ERR empty command"), ('["get",null]',
                                                      "ERR null args are not supported"),
                       ('{"a":1}', "expected JSON array"), ("", "EOF"),
                       ('["get","a"]["get","b"]', "ERR failed to parse command")]:
        st, h, b = curl(port, "/", data=body, token=tok)
        check(st == 400 and jbody(b) == {"error": want}, "body %r: %d %r" % (body, st, b))
    st, h, b = curl(port, "/", data='["set","k2",1e21]', token=tok)
    st, h, b = curl(port, "/get/k2", token=tok)
    check(jbody(b) == {"result": "1000000000000000000000"}, "number argument: %r" % b)
    st, h, b = curl(port, "/set/foo?EX=100&_token=" + tok, data="bar")
    check(st == 200, "query token authenticates: %d %r" % (st, b))
    check(cli(port, "TTL", "foo") == "100", "EX from the query sets the TTL")
    st, h, b = curl(port, "/rpush/l?a&b&c", token=tok)
    check(cli(port, "LRANGE", "l", "0", "-1").split() == ["a", "b", "c"],
          "query keys keep their order")
    st, h, b = curl(port, "/set/raw", data="x y\nz", token=tok)
    check(cli(port, "GET", "raw") == "x y\nz", "a raw body is the last argument")
    st, h, b = curl(port, "/get/a%2Fb", token=tok)
    check(st == 200, "escaped slash in a segment")
    st, h, b = curl(port, "/unknowncmd", token=tok)
    check(st == 400 and b"ERR Command is not available: 'UNKNOWNCMD'" in b, "unknown: %r" % b)
    st, h, b = curl(port, "/ft.search/idx", token=tok)
    check(st == 400 and b"FT.* commands" in b, "FT.*: %r" % b)
    st, h, b = curl(port, "/SUBSCRIBE/ch", token=tok)
    check(st == 501 and jbody(b) == {
        "error": 'ERR Command "SUBSCRIBE" is not allowed in REST or it has a special context path'},
          "SUBSCRIBE by path: %d %r" % (st, b))
    st, h, b = curl(port, "/lpush/foo/x", token=tok)
    check(st == 400 and b.startswith(b'{"error":"WRONGTYPE'), "WRONGTYPE is 400: %d" % st)
    st, h, b = curl(port, "/subscribe", token=tok)
    check(st == 301 and h.get("location") == "/subscribe/", "redirect to the slash: %d" % st)
    st, h, b = curl(port, "/get/foo", "-H", "Cache-Control: max-age=60", token=tok)
    check(h.get("cache-control") == "max-age=60", "Cache-Control echoed for reads")
    st, h, b = curl(port, "/set/c/1", "-H", "Cache-Control: max-age=60", token=tok)
    check("cache-control" not in h, "no Cache-Control for writes")

    # Prolog.
    st, h, b = curl(port, "/get/foo")
    check(st == 401 and jbody(b)["error"].startswith(
        "WRONGPASS invalid or missing auth token. See "), "no token: %d %r" % (st, b))
    bad = cli(port, "ACL", "RESTTOKEN", "default", "wrong")
    st, h, b = curl(port, "/get/foo", token=bad if bad.startswith("A") else "AQAAAA")
    check(st == 401, "wrong token refused: %d %r" % (st, b))
    st, h, b = curl(port, "/get/foo", "-H", "Origin: https://app.example", method="OPTIONS")
    check(st == 200 and b == b"" and h.get("access-control-allow-origin") == "https://app.example"
          and "access-control-allow-credentials" not in h, "preflight: %d %r" % (st, h))
    st, h, b = curl(port, "/get/foo", "-H", "Referer: https://r.example/page?q=1", token=tok)
    check(h.get("access-control-allow-origin") == "https://r.example", "Referer's origin")
    st, h, b = curl(port, "/get/foo", method="DELETE", token=tok)
    check(st == 405, "DELETE 405")
    st, h, b = curl(port, "/get/foo", "-H", "Nelvora-Response-Format: xml", token=tok)
    check(st == 400 and b == b"", "xml format 400 without body")
    st, h, b = curl(port, "/multi-exec", "-H", "Nelvora-Response-Format: resp2", data="[]",
                    token=tok)
    check(st == 400 and b == b"", "resp2 on /multi-exec 400")
    # A user allowed only reads (a named-user token).
    pw = cli(port, "ACL", "GENTOKEN", "reader")
    cli(port, "ACL", "SETUSER", "reader", "on", ">" + pw, "~*", "+@read")
    ro = cli(port, "ACL", "RESTTOKEN", "reader", pw)
    st, h, b = curl(port, "/get/foo", token=ro)
    check(st == 200, "read-only token reads: %d %r" % (st, b))
    st, h, b = curl(port, "/set/foo/x", token=ro)
    check(st == 403 and b.startswith(b'{"error":"NOPERM'), "read-only SET 403: %r" % b)

    # Formats of an aggregate, escapes.
    cli(port, "DEL", "h")
    cli(port, "HSET", "h", "f", "v")
    st, h, b = curl(port, "/hgetall/h", token=tok)
    check(jbody(b) == {"result": ["f", "v"]}, "HGETALL json: %r" % b)
    st, h, b = curl(port, "/hgetall/h", "-H", "Nelvora-Response-Format: json-v2", token=tok)
    check(jbody(b) == {"result": {"f": "v"}}, "HGETALL json-v2: %r" % b)
    curl(port, "/set/bin", data=b"\x01\n\xff", token=tok)
    st, h, b = curl(port, "/get/bin", token=tok)
    check(b == b'{"result":"\\u0001\\n\\ufffd"}', "escapes: %r" % b)

    # Limits: a body over the request size, a reply over it.
    st, h, b = curl(port, "/set/big", data="x" * 5000, token=tok)
    check(st == 413 and b"ERR max request size exceeded" in b, "body over the limit: %d" % st)
    cli(port, "APPEND", "bigv", "y" * 3000)
    cli(port, "APPEND", "bigv", "y" * 3000)
    st, h, b = curl(port, "/get/bigv", token=tok)
    check(st == 413 and b"ERR max request size exceeded" in b, "reply over the limit: %d" % st)

    # Pipelines and transactions.
    st, h, b = curl(port, "/pipeline", data='[["SET","a","1"],["GET","a"]]', token=tok)
    check(st == 200 and jbody(b) == [{"result": "OK"}, {"result": "1"}] and
          "nelvora-sync-token" in h, "pipeline: %d %r" % (st, b))
    st, h, b = curl(port, "/pipeline", "-H", "Nelvora-Response-Format: resp2",
                    data='[["SET","a","1"],["GET","a"]]', token=tok)
    check(b == b"*2\r\n+OK\r\n$1\r\n1\r\n", "pipeline resp2: %r" % b)
    cases = [
        ('[["GET","a"],[]]', 400, {"error": "ERR empty pipeline command at index 1"}),
        ("[]", 400, {"error": "ERR empty pipeline request"}),
        ("", 400, {"error": "ERR failed to parse pipeline request"}),
        ('[["GET",null]]', 400, {"error": "ERR null args are not supported"}),
        ('[["MULTI"]]', 400, {"error": 'ERR Command "MULTI" is not allowed in REST or it has a '
                                       'special context path'}),
    ]
    for body, want_st, want in cases:
        st, h, b = curl(port, "/pipeline", data=body, token=tok)
        check(st == want_st and jbody(b) == want, "pipeline %r: %d %r" % (body, st, b))
    st, h, b = curl(port, "/pipeline", data='[["LPUSH","foo","x"],["GET","a"]]', token=tok)
    r = jbody(b)
    check(st == 200 and r and "error" in r[0] and r[1] == {"result": "1"},
          "failed command does not stop the pipeline: %r" % b)
    st, h, b = curl(port, "/pipeline", "-H", "Nelvora-Encoding: base64",
                    data='[["GET","a"]]', token=tok)
    check(jbody(b) == [{"result": "MQ=="}], "pipeline base64: %r" % b)
    st, h, b = curl(port, "/pipeline", "-H", "Nelvora-Response-Format: resp2", "-H",
                    "Nelvora-Encoding: base64", data='[["GET","a"]]', token=tok)
    check(st == 200 and b.startswith(b"*1\r\n-base64 encoding is not supported"),
          "a reply that cannot be shown keeps its slot: %r" % b)
    cli(port, "DEL", "ta")
    st, h, b = curl(port, "/multi-exec", data='[["SET","ta","1"],["INCR","ta","b"]]', token=tok)
    r = jbody(b)
    check(st == 400 and r and r["error"].startswith(
        "EXECABORT Transaction discarded because of previous errors: ['INCR': ERR wrong number")
          and r["error"].endswith("]"), "EXECABORT with queueing errors: %d %r" % (st, b))
    check(cli(port, "EXISTS", "ta") == "0", "aborted transaction leaves the key unset")
    st, h, b = curl(port, "/multi-exec", data='[["SET","ta","x"],["INCR","ta"]]', token=tok)
    r = jbody(b)
    check(st == 200 and r and r[0] == {"result": "OK"} and "error" in r[1],
          "transaction with a run-time error: %r" % b)
    st, h, b = curl(port, "/multi-exec", data='[["SET","ta","1"],["NOPE"]]', token=tok)
    check(st == 400 and jbody(b)["error"].startswith("ERR Command is not available: 'NOPE'")
          and jbody(b)["error"].endswith(" at index 1, discarding transaction")
          and "nelvora-sync-token" in h, "unknown command in a transaction: %r" % b)
    check(cli(port, "GET", "ta") == "x", "refused transaction runs nothing")

    # Keep-alive: two requests share a client; the second is not authenticated by the first.
    req1 = ("GET /client/id HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % tok)
    req2 = ("GET /client/id HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % tok)
    req3 = "GET /get/foo HTTP/1.1\r\nHost: x\r\n\r\n"
    got = raw_exchange(port, (req1 + req2 + req3).encode(), want=3)
    check(len(got) == 3, "three requests on one connection answered")
    if len(got) == 3:
        check(got[0][1] == got[1][1], "same client on one connection: %r" % [g[1] for g in got])
        check(" 401 " in got[2][0].split("\r\n")[0], "the third request starts unauthenticated")
    # A header block over 1 MiB is refused by the HTTP layer; HEAD needs no token.
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    try:
        s.sendall(b"GET /get/foo HTTP/1.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
    except OSError:
        pass
    resp = b""
    try:
        while b"\r\n" not in resp:
            chunk = s.recv(1000)
            if not chunk:
                break
            resp += chunk
    except OSError:
        pass
    s.close()
    check(resp.startswith(b"HTTP/1.1 431 "), "header over 1 MiB: %r" % resp[:40])
    st, h, b = curl(port, "/get/foo", "-I")
    check(st == 200 and b == b"", "HEAD 200 without a token: %d" % st)
    # A lower-case method stays an inline command.
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    s.sendall(b"get / HTTP/1.1\r\n")
    line = s.recv(1000)
    check(line.startswith(b"-"), "lower-case method is an inline command: %r" % line)
    s.close()

    # A blocking command ends for a caller that left: the element stays in the list.
    cli(port, "DEL", "bq")
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /blpop/bq/0 HTTP/1.1\r\nAuthorization: Bearer %s\r\n\r\n" % tok).encode())
    time.sleep(0.3)
    s.close()
    time.sleep(0.5)
    cli(port, "RPUSH", "bq", "x")
    time.sleep(0.2)
    check(cli(port, "LLEN", "bq") == "1", "BLPOP of a departed caller takes nothing")
    st, h, b = curl(port, "/blpop/bq/1", token=tok)
    check(jbody(b) == {"result": ["bq", "x"]}, "BLPOP over REST: %r" % b)

    # Event streams.
    sub = Sse(port, "/subscribe/a/b", tok)
    kvtest.wait_for(lambda: len(sub.events) >= 2, 5)
    check(sub.events[:2] == ["subscribe,a,1", "subscribe,b,2"], "subscribe events: %r" %
          sub.events)
    check(b"text/event-stream" in sub.head, "event-stream content type")
    cli(port, "PUBLISH", "a", "hello, world")
    kvtest.wait_for(lambda: len(sub.events) >= 3, 5)
    check(sub.events[2:3] == ["message,a,hello, world"], "message with a comma: %r" %
          sub.events)
    check(cli(port, "PUBLISH", "b", "x") == "1", "subscriber counted")
    sub.close()
    check(kvtest.wait_for(lambda: cli(port, "PUBLISH", "b", "x") == "0", 5),
          "the subscription ends when the caller leaves")
    mon = Sse(port, "/monitor", tok)
    kvtest.wait_for(lambda: len(mon.events) >= 1, 5)
    check(mon.events[:1] == ['"OK"'], "monitor starts with \"OK\": %r" % mon.events)
    cli(port, "SET", "watched", "1")
    kvtest.wait_for(lambda: any("watched" in e for e in mon.events), 5)
    check(any('"SET" "watched" "1"' in e for e in mon.events), "monitor line: %r" % mon.events)
    mon.close()




def run_blacklist(port):
    # Failed logins from one host slow down from the fifth, whatever X-Forwarded-For says.
    times = []
    for i in range(5):
        t0 = time.monotonic()
        curl(port, "/get/foo", "-H", "X-Forwarded-For: 10.0.0.%d" % i, token="AQAAAAAA")
        times.append(time.monotonic() - t0)
    check(times[4] >= 0.45 and max(times[:4]) < 0.45, "fifth failure delayed: %r" % times)





def run_conn_limit(port):
    """With one client allowed, a third open HTTP connection is refused with 429."""
    tok = cli(port, "ACL", "RESTTOKEN", "default", PASSWORD)
    waiting = []
    for _ in range(2):
        w = socket.create_connection(("127.0.0.1", port))
        w.sendall(b"GET /get/x HTTP/1.1\r\nHost: x\r\n")  # the header goes on
        waiting.append(w)
    time.sleep(0.3)
    got = raw_exchange(port, ("GET /get/x HTTP/1.1\r\nAuthorization: Bearer %s\r\n\r\n" %
                              tok).encode())
    check(len(got) == 1 and " 429 " in got[0][0].split("\r\n")[0] and
          b"ERR max concurrent connections exceeded. Limit: 2." in got[0][1] and
          "Connection: close" in got[0][0], "429 over twice the client limit: %r" % got)
    for w in waiting:
        w.close()


def resp_cmd(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def run_stress(port):
    """50 event-stream subscribers, publishers and REST writers at once; some subscribers
    leave mid-stream. Everyone left gets every message of its channel, in order."""
    tok = cli(port, "ACL", "RESTTOKEN", "default", PASSWORD)
    subs = [Sse(port, "/subscribe/ch%d" % (i % 5), tok) for i in range(50)]
    check(kvtest.wait_for(lambda: all(len(s.events) >= 1 for s in subs), 20),
          "50 subscribers confirmed")
    leaving = subs[40:]
    stay = subs[:40]
    n_msgs = 40

    def publisher(ch):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(resp_cmd("AUTH", PASSWORD))
        s.recv(100)
        for k in range(n_msgs):
            s.sendall(resp_cmd("PUBLISH", "ch%d" % ch, "m%d" % k))
            s.recv(100)
        s.close()

    def writer(w):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(10)
        for k in range(50):
            s.sendall(("POST /incr/counter HTTP/1.1\r\nHost: x\r\n"
                       "Authorization: Bearer %s\r\nContent-Length: 0\r\n\r\n" % tok).encode())
            buf = b""
            while not buf.endswith(b"}"):
                buf += s.recv(4096)
        s.close()

    threads = [threading.Thread(target=publisher, args=(c,)) for c in range(5)]
    threads += [threading.Thread(target=writer, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    for s in leaving:
        s.close()
    for t in threads:
        t.join(60)
    want = lambda i: ["message,ch%d,m%d" % (i % 5, k) for k in range(n_msgs)]  # noqa: E731
    check(kvtest.wait_for(lambda: all(s.events[1:] == want(i) for i, s in enumerate(stay)), 20),
          "every staying subscriber got its channel's messages in order")
    check(cli(port, "GET", "counter") == "400", "REST writers all counted")
    for s in stay:
        s.close()
    check(kvtest.wait_for(lambda: all(cli(port, "PUBLISH", "ch%d" % c, "x") == "0"
                                      for c in range(5)), 10),
          "no subscription left once every caller left")


if __name__ == "__main__":
    main()
