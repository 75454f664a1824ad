"""zolvex-cli dev against hostile and unusual requests, from outside: header fields too large
for one field on every port, the caller's own token with Nelvora-Header-Forward, a workflow
trigger whose body is not UTF-8, path parameters and headers too long for a key, empty log
pages, random requests over every route of the public API, and a shutdown that stops every
partition worker once."""

import base64
import http.client
import http.server
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import check, finish, free_port  # noqa: E402
from dev_e2e_common import CLI, banner_value  # noqa: E402


class Receiver(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.calls = []  # (path, [(name, value)], body)

    def of(self, path, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                got = [c for c in self.calls if c[0] == path]
            if got:
                return got
            time.sleep(0.1)
        return []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with self.server.lock:
            self.server.calls.append((self.path.split("?")[0], list(self.headers.items()), body,
                                      self.path))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


def start_dev(port, log_port, out_path):
    """Starts the server with its whole output in a file (nothing left unread in a pipe). Its
    pro quota keeps the random requests below mostly clear of the request rate's limit."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVEX_DEV_")}
    out = open(out_path, "wb")
    p = subprocess.Popen([CLI, "dev", "-port", str(port), "-log-port", str(log_port), "-quota",
                          "pro"],
                         stdout=out, stderr=subprocess.STDOUT, env=env)
    deadline = time.time() + 60
    text = ""
    while time.time() < deadline and p.poll() is None:
        with open(out_path, "rb") as f:
            text = f.read().decode(errors="replace")
        if "Console:" in text and text.count("\n") >= 15:
            break
        time.sleep(0.1)
    if p.poll() is not None:
        # Read again once it has ended: the line saying why (a port taken meanwhile) may have
        # come after the last read above.
        with open(out_path, "rb") as f:
            text = f.read().decode(errors="replace")
    return p, text


def raw_request(port, head):
    """Sends one request as bytes; the status of the answer, or 0 when the connection ends."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        try:
            s.sendall(head)
        except OSError:
            pass  # the server may answer and close before reading the whole header
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        m = re.match(rb"HTTP/1\.1 (\d+)", data)
        return int(m.group(1)) if m else 0
    finally:
        s.close()


def curl(method, path, token=None, headers=(), data=None):
    args = ["curl", "-s", "-w", "\n%{http_code}", "-X", method, BASE + path]
    if token:
        args += ["-H", "Authorization: Bearer " + token]
    for h in headers:
        args += ["-H", h]
    if data is not None:
        args += ["--data-binary", "@-"]
    r = subprocess.run(args, input=data if isinstance(data, bytes) else (data or "").encode(),
                       capture_output=True, timeout=60)
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code or 0), body


out_path = os.path.join(tempfile.mkdtemp(prefix="zv-faults-"), "dev.out")
# Two ports free a moment before: another process may take one before the server binds it (its
# own key-value servers among them), and then two more are tried.
for _ in range(5):
    port, log_port = free_port(), free_port()
    p, banner = start_dev(port, log_port, out_path)
    if p.poll() is None or "address already in use" not in banner.lower():
        break
    p.wait()
BASE = "http://127.0.0.1:%d" % port
token = banner_value(banner, "ZOLVEX_TOKEN")
check(token != "", "the server starts and shows its token")
receiver = Receiver()
threading.Thread(target=receiver.serve_forever, daemon=True).start()
dest = "http://127.0.0.1:%d" % receiver.server_address[1]

# A field of 64 KiB or more fits no parser field: 431 on the public API and the log server,
# with no token needed, and the process serves on.
for target, n in ((port, 65536), (port, 300000), (log_port, 65536), (log_port, 70000)):
    got = raw_request(target, b"GET /v2/logs HTTP/1.1\r\nHost: x\r\nX-Big: " + b"v" * n +
                      b"\r\n\r\n")
    check(got == 431, "a %d-byte header value on port %s answers 431 (got %d)" %
          (n, "public" if target == port else "log", got))
got = raw_request(port, b"GET /v2/logs HTTP/1.1\r\nHost: x\r\nX" + b"n" * 70000 + b": 1\r\n\r\n")
check(got == 431, "a 70,000-byte header name answers 431 (got %d)" % got)
check(p.poll() is None, "the server is still running after the large headers")
code, body = curl("GET", "/v2/dlq", token)
check(code == 200, "the public API still serves (got %d %s)" % (code, body))

# Empty log pages are empty lists.
for path, key in (("/v2/logs?messageId=msg_none", "events"),
                  ("/v2/events?messageId=msg_none", "events"),
                  ("/v2/logs?messageId=msg_none&groupBy=messageId", "messages"),
                  ("/v2/workflows/events?workflowRunId=wfr_none", "events"),
                  ("/v2/workflows/logs?workflowRunId=wfr_none", "runs"),
                  ("/v2/workflows/events/runs?workflowRunId=wfr_none", "runs")):
    code, body = curl("GET", path, token)
    try:
        value = json.loads(body).get(key, "missing")
    except ValueError:
        value = "not JSON"
    check(code == 200 and value == [], "%s: %r is [] (got %d %s)" % (path, key, code, body))

# Forward-all never forwards the caller's own token; Nelvora-Forward-Authorization is the one
# Authorization the destination gets.
code, body = curl("POST", "/v2/publish/%s/all" % dest, token,
                  ["Nelvora-Header-Forward: true", "X-Custom: kept"], "hello")
check(code == 201, "publish with Nelvora-Header-Forward (got %d %s)" % (code, body))
msg_id = (re.search(r'"messageId":"([^"]+)"', body) or re.search("(.)", "?")).group(1)
calls = receiver.of("/all")
headers = calls[0][1] if calls else []
check(("X-Custom", "kept") in headers, "a caller's header is forwarded (got %r)" % headers)
auths = [v for k, v in headers if k.lower() == "authorization"]
check(auths == [], "the caller's token is not forwarded (got %r)" % auths)
code, body = curl("GET", "/v2/messages/" + msg_id, token)
check(code in (200, 404) and token not in body, "the stored message holds no token")
code, body = curl("GET", "/v2/logs?messageId=" + msg_id, token)
check(code == 200 and token not in body, "the logs show no token")

code, body = curl("POST", "/v2/publish/%s/both" % dest, token,
                  ["Nelvora-Header-Forward: true", "Nelvora-Forward-Authorization: Bearer dest"],
                  "hello")
check(code == 201, "publish with both forward headers (got %d %s)" % (code, body))
calls = receiver.of("/both")
auths = [v for k, v in (calls[0][1] if calls else []) if k.lower() == "authorization"]
check(auths == ["Bearer dest"], "one Authorization, the forwarded one (got %r)" % auths)

# A token given as the zolvex_token query parameter reaches neither the destination's URL nor
# its headers.
code, body = curl("POST", "/v2/publish/%s/query?a=1&zolvex_token=%s" % (dest, token), None,
                  ["Nelvora-Header-Forward: true"], "q")
check(code == 201, "publish with the query token (got %d %s)" % (code, body))
calls = receiver.of("/query")
seen = repr(calls[0]) if calls else ""
check(bool(calls) and token not in seen and "a=1" in seen,
      "the query token is not forwarded (got %s)" % seen[:200])

# A workflow trigger takes any bytes as its body, as a publish does.
raw = b"ab\xff\xfe\x00cd"
code, body = curl("POST", "/v2/trigger/%s/wf" % dest, token, [], raw)
check(code == 201 and "wfr_" in body, "a trigger with a non-UTF-8 body (got %d %s)" % (code, body))
calls = receiver.of("/wf")
steps = json.loads(calls[0][2]) if calls else []
check(bool(steps) and base64.b64decode(steps[0]["body"]) == raw,
      "the run's first call carries the bytes as sent (got %r)" % (steps,))

# Values that become key-value keys are refused with a 400 naming the field when too long.
long = "k" * 40000
fc = ["Nelvora-Flow-Control-Key: " + long, "Nelvora-Flow-Control-Value: parallelism=1"]
for method, path, headers, data, field in (
        ("POST", "/v2/publish/%s/x" % dest, fc, "x", "Nelvora-Flow-Control-Key"),
        ("GET", "/v2/flowControl/" + long, [], None, "flowControlKey"),
        ("POST", "/v2/flowControl/%s/pause" % long, [], None, "flowControlKey"),
        ("POST", "/v2/wait/" + long, [], '{"url":"%s/w","timeout":"10s"}' % dest, "eventId"),
        ("POST", "/v2/notify/" + long, [], "x", "eventId"),
        ("GET", "/v2/waiters/" + long, [], None, "eventId"),
        ("POST", "/v2/enqueue/%s/%s/x" % (long, dest), [], "x", "queueName"),
        ("POST", "/v2/queues/", [], '{"queueName":"%s"}' % long, "queueName"),
        ("POST", "/v2/batch", [], '[{"destination":"%s/b","queue":"%s"}]' % (dest, long),
         "queue"),
        ("GET", "/v2/schedules/" + long, [], None, "scheduleId"),
        ("POST", "/v2/schedules/%s/x" % dest, ["Nelvora-Cron: * * * * *",
                                                "Nelvora-Schedule-Id: " + long], None,
         "Nelvora-Schedule-Id"),
        ("DELETE", "/v2/workflows/runs/" + long, [], None, "workflowRunId"),
        ("DELETE", "/v2/workflows/runs", [], '{"workflowRunIds":["wfr_%s"]}' % long,
         "workflowRunIds"),
        ("GET", "/v2/bulkActions/" + long, [], None, "actionId")):
    code, body = curl(method, path, token, headers, data)
    check(code == 400 and field in body and "max key size" not in body,
          "%s %s... with a 40,000-byte %s answers 400 (got %d %s)" %
          (method, path[:24], field, code, body[:120]))


def routes():
    """The public API's routes (method, path pattern), read from its route table's source."""
    src = os.path.join(os.environ.get("ZV_SOURCE_DIR", "."), "service", "api", "public",
                       "public.cc")
    with open(src) as f:
        return re.findall(r'\{"([A-Z]+)", "(/v2/[^"]*)"', f.read())


def random_requests(seed, count):
    """Requests over every route, with random path parameters, query parameters, methods,
    Nelvora- headers and bodies: (method, path, headers, body)."""
    rnd = random.Random(seed)
    table = routes()
    check(len(table) > 60, "the route table's source names the routes (%d)" % len(table))
    values = ["", "0", "1", "-1", "abc", "1s", "10m", "-5s", "99999999999999999999", "1.5",
              "true", "null", "* * * * *", "*/5 * * * *", "60 * * * *", "a,b", "%", "%zz",
              "../..", dest + "/r", "https://example.com", "POST", "x" * 3000, "\u00e9", "429",
              "q1", "k1", "wfr_1", "msg_x", "scd_1", "9223372036854775807"]
    params = ["count", "cursor", "userId", "messageId", "queueName", "url", "topicName", "state",
              "fromDate", "toDate", "label", "order", "groupBy", "field", "source", "trimBody",
              "flowControlKey", "workflowRunId", "dlqIds", "parallelism", "rate", "period",
              "timeout", "responseStatus"]
    names = ["Nelvora-Delay", "Nelvora-Retries", "Nelvora-Callback", "Nelvora-Failure-Callback",
             "Nelvora-Cron", "Nelvora-Method", "Nelvora-Timeout", "Nelvora-Not-Before",
             "Nelvora-Deduplication-Id", "Nelvora-Content-Based-Deduplication",
             "Nelvora-Flow-Control-Key", "Nelvora-Flow-Control-Value", "Nelvora-Label",
             "Nelvora-Queue-Name", "Nelvora-Schedule-Id", "Nelvora-Retry-Delay",
             "Nelvora-Header-Forward", "Nelvora-Forward-X", "Nelvora-Workflow-RunId"]
    fields = params + ["destination", "body", "headers", "cron", "method", "retries", "delay",
                       "messageIds", "queueName", "name", "endpoints", "notBefore", "callback"]

    def quoted(v):
        return urllib.parse.quote(v, safe="*:/,%")

    def json_value(depth=0):
        x = rnd.random()
        if depth > 3 or x < 0.3:
            return rnd.choice(values + [1, -1, 1.5, None, True, 10 ** 20])
        if x < 0.6:
            return [json_value(depth + 1) for _ in range(rnd.randrange(4))]
        return {rnd.choice(fields): json_value(depth + 1) for _ in range(rnd.randrange(5))}

    for _ in range(count):
        method, path = rnd.choice(table)
        if rnd.random() < 0.2:
            method = rnd.choice(["GET", "POST", "PUT", "DELETE", "PATCH"])
        segs = []
        for seg in path.split("/"):
            if seg.startswith(":"):
                seg = rnd.choice(["q1", "k1", "x", "%2F", "a%00b", "msg_1", "defaultUser", "1-2",
                                  "wfr_a", quoted("\u00e9")])
            elif seg == "*":
                seg = rnd.choice([dest + "/r", "x", "https://a.b/c?d=1"])
            segs.append(seg)
        path = "/".join(segs)
        if rnd.random() < 0.4:
            path += "?" + "&".join("%s=%s" % (rnd.choice(params), quoted(rnd.choice(values)))
                                   for _ in range(rnd.randrange(1, 4)))
        headers = {"Authorization": "Bearer " + token}
        if rnd.random() < 0.05:
            headers["Authorization"] = rnd.choice(["Bearer x", "", "Basic abc"])
        for _ in range(rnd.randrange(4)):
            headers[rnd.choice(names)] = rnd.choice(values).encode()
        x = rnd.random()
        if x < 0.2:
            body = b""
        elif x < 0.3:
            body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(100)))
        elif x < 0.35:
            body = b"x" * rnd.choice([1000, 100000])
        else:
            body = json.dumps(json_value()).encode()
        yield method, path, headers, body


# Random requests over every route (seeded, so that a failure repeats): each is answered, none
# with a 5xx but the histogram routes' documented 500 without Elasticsearch, and the server
# serves on.
codes, unexpected, lost = {}, [], []
for method, path, headers, body in random_requests(7, 300 if os.environ.get("ZV_SANITIZE")
                                                   else 1200):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        codes[r.status] = codes.get(r.status, 0) + 1
        if r.status >= 500 and data not in (b'{"error":"Histogram Service is not available"}',
                                            b'{"error":"Log Service is not available"}'):
            unexpected.append((method, path[:80], r.status, data[:120]))
    except (OSError, http.client.HTTPException) as e:
        lost.append((method, path[:80], repr(e)[:80]))
    finally:
        c.close()
check(not lost, "every random request is answered (%s; not: %r)" %
      (", ".join("%d %d" % c for c in sorted(codes.items())), lost[:3]))
check(not unexpected, "no random request gets a 5xx of its own (%r)" % unexpected[:3])
code, body = curl("GET", "/v2/dlq", token)
check(code == 200, "the public API serves after the random requests (got %d %s)" % (code, body))

check(p.poll() is None, "the server is still running")
p.send_signal(signal.SIGTERM)
try:
    rc = p.wait(timeout=90)
except subprocess.TimeoutExpired:
    p.kill()
    rc = None
check(rc == 0, "SIGTERM ends with status 0 (got %r)" % rc)
with open(out_path, "rb") as f:
    output = f.read().decode(errors="replace")
check("worker already stopped" not in output, "no partition worker is stopped twice")
check("terminate called" not in output, "no exception ended the process")
receiver.shutdown()
finish()
