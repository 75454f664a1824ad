"""The main road through zolvex-cli dev, from outside: curl publishes to a python3 receiver on
127.0.0.1, which checks the signature with the banner's signing key; the logs list the
message's life; a failing receiver sends its message to the DLQ after its retries; a queue
delivers in order; a schedule fires."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import check, finish  # noqa: E402
from dev_e2e_common import banner_value, start_on_free_ports, stop  # noqa: E402


class Receiver(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.calls = []  # (path, headers, body, time)

    def of(self, path):
        with self.lock:
            return [c for c in self.calls if c[0] == path]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        with self.server.lock:
            self.server.calls.append((self.path.split("?")[0], dict(self.headers.items()), body,
                                      time.time()))
        status = 500 if self.path.startswith("/fail") else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def verify_jwt(token, key, url, body):
    """Checks an HS256 token as any JWT library would; the claims, or None with the reason."""
    parts = token.split(".")
    if len(parts) != 3:
        return None, "not three parts"
    want = hmac.new(key.encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(want, b64url_decode(parts[2])):
        return None, "bad signature"
    header = json.loads(b64url_decode(parts[0]))
    if header != {"alg": "HS256", "typ": "JWT"}:
        return None, "header %r" % header
    claims = json.loads(b64url_decode(parts[1]))
    digest = base64.urlsafe_b64encode(hashlib.sha256(body).digest()).decode()
    if claims.get("iss") != "Nelvora" or claims.get("sub") != url:
        return None, "iss/sub %r" % claims
    if claims.get("body") != digest or claims.get("exp", 0) - claims.get("iat", 0) != 300:
        return None, "body/exp %r" % claims
    if not claims.get("iat", 0) <= time.time() + 5 <= claims.get("exp", 0) + 10:
        return None, "times %r" % claims
    return claims, ""


def wait_for(fn, seconds):
    deadline = time.time() + seconds
    while True:
        got = fn()
        if got or time.time() > deadline:
            return got
        time.sleep(0.2)


receiver = Receiver()
threading.Thread(target=receiver.serve_forever, daemon=True).start()
R = "http://127.0.0.1:%d" % receiver.server_address[1]

p, banner, port, log_port = start_on_free_ports()
API = "http://127.0.0.1:%d" % port
token = banner_value(banner, "ZOLVEX_TOKEN")
key = banner_value(banner, "ZOLVEX_CURRENT_SIGNING_KEY")
check(token and key, "the banner gives the token and the signing key")


def curl(method, path, *extra):
    r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", method, API + path,
                        "-H", "Authorization: Bearer " + token] + list(extra),
                       capture_output=True, text=True, timeout=30)
    body, _, code = r.stdout.rpartition("\n")
    return code, body


# A schedule first: it fires at the next full minute, while the rest runs.
code, body = curl("POST", "/v2/schedules/%s/sched" % R, "-H", "Nelvora-Cron: * * * * *", "-d",
                  "tick")
check(code in ("200", "201") and '"scheduleId":"scd_' in body,
      "a schedule is created (got %s %s)" % (code, body))
schedule_id = (re.search(r'"scheduleId":"([^"]+)"', body) or [None, ""])[1]

# Delivery with a signature the receiver can verify.
code, body = curl("POST", "/v2/publish/%s/ok" % R, "-d", "hello")
check(code == "201", "publish answers 201 (got %s %s)" % (code, body))
message_id = (re.search(r'"messageId":"([^"]+)"', body) or [None, ""])[1]
got = wait_for(lambda: receiver.of("/ok"), 20)
check(len(got) == 1, "the receiver gets the message once (got %d)" % len(got))
if got:
    _, headers, rbody, _ = got[0]
    check(rbody == b"hello", "the body arrives as published")
    check(headers.get("Nelvora-Message-Id") == message_id, "the message id is sent")
    check(headers.get("Nelvora-Retried") == "0" and headers.get("Nelvora-Retries") == "3",
          "Nelvora-Retried: 0 and Nelvora-Retries: 3 (got %r)" % headers)
    check(headers.get("User-Agent") == "Nelvora-Zolvex", "User-Agent: Nelvora-Zolvex")
    claims, why = verify_jwt(headers.get("Nelvora-Signature", ""), key, R + "/ok", rbody)
    check(claims is not None, "the signature verifies with the current signing key (%s)" % why)
    if claims:
        check(claims["body"] == "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=",
              "the body digest of \"hello\"")


def states(mid):
    _, listed = curl("GET", "/v2/logs?messageId=" + mid)
    return re.findall(r'"state":\s*"([A-Z_]+)"', listed)


seen = wait_for(lambda: "DELIVERED" in states(message_id) and states(message_id), 20) or []
check({"CREATED", "ACTIVE", "DELIVERED"} <= set(seen),
      "GET /v2/logs lists CREATED, ACTIVE and DELIVERED (got %r)" % seen)

# A failing receiver: one retry a second later, then the DLQ.
code, body = curl("POST", "/v2/publish/%s/fail" % R, "-H", "Nelvora-Retries: 1", "-H",
                  "Nelvora-Retry-Delay: 1000", "-d", "boom")
failed_id = (re.search(r'"messageId":"([^"]+)"', body) or [None, ""])[1]
check(code == "201" and failed_id, "a message to a failing receiver is accepted")


def in_dlq():
    _, listed = curl("GET", "/v2/dlq")
    return failed_id in listed and listed


listed = wait_for(in_dlq, 30)
check(bool(listed), "GET /v2/dlq shows the failed message (got %r)" % listed)
check(len(receiver.of("/fail")) == 2, "two attempts before the DLQ (got %d)" %
      len(receiver.of("/fail")))
# The log server reads the event stream on its own pace: wait for the FAILED event to show.
seen = wait_for(lambda: "FAILED" in states(failed_id) and states(failed_id), 20) or []
check("FAILED" in seen and seen.count("ERROR") == 2,
      "the logs show two errors and FAILED (got %r)" % seen)

# An ordered queue delivers in order.
for i in range(5):
    code, _ = curl("POST", "/v2/enqueue/road/%s/queue" % R, "-d", "m%d" % i)
    check(code == "201", "enqueue %d answers 201 (got %s)" % (i, code))
# A new queue's consumers start after the development server's short start delay (about a
# second) and notice the waiting entries within half a second, not after the service's 30 s and
# 10 to 20 s.
got = wait_for(lambda: len(receiver.of("/queue")) >= 5 and receiver.of("/queue"), 20) or []
check([c[2] for c in got] == [b"m0", b"m1", b"m2", b"m3", b"m4"],
      "the queue delivers its five messages in order (got %r)" % [c[2] for c in got])

# The schedule fired by now or within the next minute.
got = wait_for(lambda: receiver.of("/sched"), 75)
check(bool(got) and got[0][1].get("Nelvora-Schedule-Id") == schedule_id,
      "the schedule fires with Nelvora-Schedule-Id (got %r)" % (got[0][1] if got else None))

rc = stop(p)
check(rc == 0, "SIGTERM ends with status 0 (got %r)" % rc)
receiver.shutdown()
finish()
