"""zolvex-cli dev from outside: the banner, the built-in users and the pool record in the
embedded servers (through redis-cli with their password), a publish through curl, SIGTERM
ending with status 0 and every port closed, and a second start with the same token."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from kvtest import check, finish  # noqa: E402
from dev_e2e_common import (banner_value, listening_ports, port_open, redis, start,  # noqa: E402
                             start_on_free_ports, stop)

t0 = time.time()
p, banner, port, log_port = start_on_free_ports()
started_in = time.time() - t0
check("development server is running." in banner, "the banner is printed")
check("\x1b" not in banner, "no escape bytes when standard output is not a terminal")
check(banner_value(banner, "ZOLVEX_URL") == "http://127.0.0.1:%d" % port, "ZOLVEX_URL has -port")
token = banner_value(banner, "ZOLVEX_TOKEN")
check(token != "", "ZOLVEX_TOKEN is shown")
check(banner_value(banner, "ZOLVEX_CURRENT_SIGNING_KEY") == "sig_Wd3pQx8nTfR2bLz6VhC9mKs4Ee5J",
      "defaultUser's current signing key")
check(banner_value(banner, "ZOLVEX_NEXT_SIGNING_KEY") == "sig_Hn4tGy7cMq2wSa9XpD3fLk6Ru8Bv",
      "defaultUser's next signing key")
check(str(log_port) not in banner, "the log port is shown nowhere")
print("start to banner: %.2f s" % started_in)

ports = listening_ports(p.pid)
kv_ports = [x for x in ports if x not in (port, log_port)]
users, pool, consensus_port = None, None, None
for kp in kv_ports:
    got = redis(kp, "SMEMBERS", "zolvex:users")
    if "defaultUser" in got:
        users = sorted(got.split("\n"))
        pool = redis(kp, "HKEYS", "redis:pool").split("\n")
        consensus_port = kp
check(users == ["defaultUser", "testUser1", "testUser2", "testUser3"],
      "SMEMBERS zolvex:users lists the four users (got %r)" % users)
check(pool is not None and len(pool) == 1 and pool[0].startswith("dev_redis_"),
      "HKEYS redis:pool: one dev_redis_ field (got %r)" % pool)
if consensus_port:
    anon = subprocess.run(["redis-cli", "-p", str(consensus_port), "PING"], capture_output=True,
                          text=True, timeout=20).stdout
    check("NOAUTH" in anon, "the embedded servers refuse clients without the password")

r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST",
                    "http://127.0.0.1:%d/v2/publish/http://127.0.0.1:9/x" % port,
                    "-H", "Authorization: Bearer " + token, "-d", "hello"],
                   capture_output=True, text=True, timeout=30)
body, _, code = r.stdout.rpartition("\n")
check(code == "201" and '"messageId":"msg_' in body, "curl publishes (got %s %s)" % (code, body))
m = re.search(r'"messageId":"(msg_[^"]+)"', body)
listed = ""
deadline = time.time() + 15
created = re.compile(r'"state":\s*"CREATED"')
while m and time.time() < deadline and not created.search(listed):
    time.sleep(0.5)
    listed = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/v2/logs?messageId=%s" %
                             (port, m.group(1)), "-H", "Authorization: Bearer " + token],
                            capture_output=True, text=True, timeout=30).stdout
check(created.search(listed) is not None, "GET /v2/logs lists the message's CREATED event")
if m:
    r = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/v2/messages/%s" % (port, m.group(1)),
                        "-H", "Authorization: Bearer " + token], capture_output=True, text=True,
                       timeout=30)
    check('"messageId":"%s"' % m.group(1) in r.stdout, "GET /v2/messages/<id> shows the message "
          "(got %s)" % r.stdout)
r = subprocess.run(["curl", "-s", "-w", "%{http_code}", "-d", '{"queueName":"bad!"}',
                    "http://127.0.0.1:%d/v2/queues/" % port, "-H", "Authorization: Bearer " + token],
                   capture_output=True, text=True, timeout=30)
check(r.stdout == '{"error":"queueName must be alphanumeric, hyphen, underscore, or period"}400',
      "the queue routes check names (got %s)" % r.stdout)
r = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/v2/dlq" % port, "-H",
                    "Authorization: Bearer " + token], capture_output=True, text=True, timeout=30)
check(r.stdout == '{"messages":[]}', "the DLQ of a new user is empty (got %s)" % r.stdout)
r = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/v2/logs?count=0" % port, "-H",
                    "Authorization: Bearer " + token], capture_output=True, text=True)
check(r.stdout == '{"error":"invalid count: 0 allowed count range: [1,1000]"}',
      "the log query's checks (got %r)" % r.stdout)
r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:%d/v2/messages/x" % port], capture_output=True, text=True)
check(r.stdout == "401", "the public API asks for a token (got %s)" % r.stdout)

rc = stop(p)
check(rc == 0, "SIGTERM ends with status 0 (got %r)" % rc)
check(not any(port_open(x) for x in ports), "every port is closed after the shutdown")

p2, banner2 = start([], {"ZOLVEX_DEV_PORT": str(port), "ZOLVEX_DEV_LOG_PORT": str(log_port)})
check(banner_value(banner2, "ZOLVEX_URL") == "http://127.0.0.1:%d" % port,
      "a second start works at once, on the port ZOLVEX_DEV_PORT names")
check(banner_value(banner2, "ZOLVEX_TOKEN") == token, "the token is the same after a restart")
p2.send_signal(signal.SIGINT)
check(p2.wait(timeout=90) == 0, "SIGINT ends with status 0")
finish()
