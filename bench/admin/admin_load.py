"""Load driver for the admin API on tools/servicenode: with 1,000 users beside the four built-in
ones, it asks GET /v2/liveness, GET /v2/metrics (the collector's stored collection; it counts
every user once the collector has run after their creation, and its per-user map holds only the
users with usage today, so fresh users do not grow the reply) and GET /v2/node-metrics (read from
the stores on every request) from several threads on keep-alive connections, and reports the
requests per second of each route and its ratio to liveness, the baseline of the same run.
The requests come from bench/admin/http_load (one keep-alive connection per thread).

    python3 bench/admin/admin_load.py [connections] [seconds] [users]

Run from the repository root after building servicenode and http_load (ZV_BUILD_DIR, default
build/)."""

import json
import subprocess
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e", "admin"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from admin_common import Node, basic, request  # noqa: E402

HASH = "JDJhJDEwJGFiY2RlZmdoaWprbG1ub3BxcnN0dXY="


LOAD = os.path.join(os.environ.get("ZV_BUILD_DIR", "build"), "bench", "admin", "http_load")


def run(addr, path, conns, seconds):
    """(requests per second, answers that were not 200, mean body bytes) from http_load."""
    out = subprocess.run([LOAD, addr, path, str(conns), str(seconds), basic()],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def main():
    conns = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    users = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    node = Node()
    try:
        a = node.admin
        for i in range(users):
            body = {"userId": "bench%04d" % i, "active": True, "passwordHash": HASH,
                    "readOnlyPasswordHash": HASH, "maxTopics": 10, "maxEndpointsPerTopic": 10,
                    "maxMessageSize": 1000, "maxRetries": 3, "maxSchedules": 10,
                    "maxDlqSize": 100, "maxDlqRetentionTimeMillis": 86400000,
                    "httpTimeout": 30, "maxDelay": 3600, "maxEventsSize": 100,
                    "maxMessagesPerDay": 1000, "maxRequestsPerSecond": 10}
            r = request(a, "POST", "/v2/users", body=json.dumps(body))
            if r.status != 201:
                raise RuntimeError("user %d: %d %s" % (i, r.status, r.text))
        # The collector runs at start and every 120 s: wait for a collection with every user.
        deadline = time.time() + 150
        while True:
            m = json.loads(request(a, "GET", "/v2/metrics").body)
            if m["totalUserCount"] >= users or time.time() > deadline:
                break
            time.sleep(2)
        size = len(request(a, "GET", "/v2/metrics").body)
        print("users %d, stored collection of %d users, /v2/metrics reply %d bytes" %
              (users + 4, m["totalUserCount"], size))
        results = {}
        for path in ("/v2/liveness", "/v2/metrics", "/v2/node-metrics"):
            rps, bad, size = run(a, path, conns, seconds)
            results[path] = rps
            print("%-18s %10.0f req/s  (%d not 200, %d bytes each)" % (path, rps, bad, size))
        base = results["/v2/liveness"]
        for path, rps in results.items():
            print("%-18s %6.2fx liveness" % (path, rps / base))
    finally:
        node.stop()


if __name__ == "__main__":
    main()
