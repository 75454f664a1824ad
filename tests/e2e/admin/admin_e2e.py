"""End-to-end checks of the admin API on tools/servicenode (a node run as hosted): the frame
(routing, basic authentication, origin check, index page), users, quotas, hosts, background
tasks, stuck messages, metrics and debug pages, and every HTML page in headless Chromium."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from admin_common import PASSWORD, Node, basic, request  # noqa: E402
from kvtest import check, finish  # noqa: E402

HASH = base64.b64encode(b"$2a$10$abcdefghijklmnopqrstuv").decode()
JS = "text/javascript; charset=utf-8"
SECTIONS = ["Global", "Debug", "User", "Flow Control", "Events", "Database", "Schedules",
            "Active Bulk Actions", "Background Tasks"]


def new_user(user_id, **extra):
    body = {"userId": user_id, "active": True, "passwordHash": HASH, "readOnlyPasswordHash": HASH,
            "maxTopics": 10, "maxEndpointsPerTopic": 10, "maxMessageSize": 1000, "maxRetries": 3,
            "maxSchedules": 10, "maxDlqSize": 100, "maxDlqRetentionTimeMillis": 86400000,
            "httpTimeout": 30, "maxDelay": 3600, "maxEventsSize": 100}
    body.update(extra)
    return json.dumps(body)


def frame(n):
    a = n.admin
    r = request(a, "GET", "/")
    check(r.status == 200 and r.header("Content-Type").startswith("text/html"), "index is HTML")
    at = [r.text.find("+- %s " % s) for s in SECTIONS]
    check(all(x >= 0 for x in at) and at == sorted(at), "index shows the nine sections in order")
    check("ZOLVEX ADMIN INTERFACE" in r.text and "themeMode" in r.text, "index box and theme")
    for method, path in [("GET", "/v2/liveness"), ("HEAD", "/v2/liveness"),
                         ("GET", "/V2/LIVENESS/")]:
        r = request(a, method, path, auth=False)
        check(r.status == 200 and r.text == ("" if method == "HEAD" else "OK"),
              "%s %s answers like liveness" % (method, path))

    r = request(a, "POST", "/v2/users", body="{}", auth=False)
    check(r.status == 401 and r.header("WWW-Authenticate") == "basic realm=forbidden" and
          r.text == "Unauthorized", "POST /v2/users without credentials: 401 realm forbidden")
    refusals = {"wrong password": basic(password="nope"),
                "no colon": "Basic " + base64.b64encode(b"admin").decode(),
                "bad base64": "Basic !!!", "other scheme": "Bearer x"}
    for what, h in refusals.items():
        r = request(a, "GET", "/v2/users", headers={"Authorization": h}, auth=False)
        check(r.status == 401, "credentials refused: " + what)
    for scheme in ("Basic", "BASIC", "basic"):
        r = request(a, "GET", "/v2/users", headers={"Authorization": basic(scheme=scheme)},
                    auth=False)
        check(r.status == 200, "scheme written %s is accepted (password holds ':')" % scheme)
    # Every route but liveness asks for the credentials, reads included.
    for path in ["/", "/v2/users", "/v2/metrics", "/debug", "/debug/pprof", "/v2/host-blocker",
                 "/v2/users/defaultUser/redactedToken", "/v2/backgroundTasks/status"]:
        check(request(a, "GET", path, auth=False).status == 401, "%s needs credentials" % path)

    # A state change from another site's page is refused; this site's pages and plain clients
    # pass. No response grants another origin anything.
    foreign = {"Origin": "http://evil.example"}
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser", headers=foreign)
    check(r.status == 403, "a toggle from a foreign Origin is refused")
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser",
                headers={"Referer": "http://evil.example/page"})
    check(r.status == 403, "a toggle from a foreign Referer is refused")
    # A page that leaves its Referer out still has the browser name the site it comes from (a
    # page on another port of this host is the same site, another origin).
    for site in ("cross-site", "same-site", "Cross-Site"):
        r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser",
                    headers={"Sec-Fetch-Site": site, "Sec-Fetch-Mode": "navigate"})
        check(r.status == 403, "a toggle a browser marks %s is refused" % site)
    r = request(a, "GET", "/v2/rpsLimit", headers=foreign)
    check(r.status == 200 and "defaultUser" not in r.text and
          r.header("Access-Control-Allow-Origin") == "",
          "reads answer a foreign page without granting it access; nothing was toggled")
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser",
                headers={"Referer": "http://%s/v2/rpsLimit" % a})
    check(r.status == 302 and r.header("Location") == "/v2/rpsLimit", "own page toggles")
    r = request(a, "GET", "/v2/rpsLimit")
    check("defaultUser - <a href=\"/v2/rpsLimit/toggle?userId=defaultUser\">Disable</a>" in r.text,
          "toggled user listed with a Disable link")
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser",
                headers={"Sec-Fetch-Site": "same-origin",
                         "Referer": "http://%s/v2/rpsLimit" % a})
    check(r.status == 302, "a toggle from this site's own page passes")
    check("defaultUser" not in request(a, "GET", "/v2/rpsLimit").text, "second toggle removes")
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser", headers={"Sec-Fetch-Site": "none"})
    check(r.status == 302 and "defaultUser" in request(a, "GET", "/v2/rpsLimit").text,
          "an address typed into the browser passes")
    request(a, "GET", "/v2/rpsLimit/toggle?userId=defaultUser")
    r = request(a, "GET", "/v2/rpsLimit/toggle?userId=nobody")
    check(r.status == 404, "toggling an unknown user answers 404")
    r = request(a, "OPTIONS", "/v2/users", headers={"Origin": "http://evil.example",
                                                    "Access-Control-Request-Method": "POST"})
    check(r.header("Access-Control-Allow-Origin") == "", "no CORS preflight grant")


def users(n):
    a = n.admin
    r = request(a, "POST", "/v2/users", body=new_user("adminE2e"))
    check(r.status == 500 and json.loads(r.body) ==
          {"error": "maxMessagesPerDay must be provided for new user"},
          "a new user without maxMessagesPerDay: 500")
    r = request(a, "POST", "/v2/users", body=new_user("adminE2e", maxRetries=0))
    check(r.status == 400, "a required number at 0 is refused")
    r = request(a, "POST", "/v2/users", body=new_user("adminE2e", bogus=1))
    check(r.status == 400, "an unknown key is refused")
    r = request(a, "POST", "/v2/users", body=new_user("adminE2e", currentSigningKey="k"))
    check(r.status == 400 and json.loads(r.body)["error"] ==
          "Both CurrentSigningKey and NextSigningKey must be set", "one signing key: 400")
    r = request(a, "POST", "/v2/users", body=new_user("adminE2e", maxMessagesPerDay=100,
                                                          maxRequestsPerSecond=10, active=False))
    body = json.loads(r.body) if r.status == 201 else {}
    check(r.status == 201 and body.get("id") == "adminE2e" and body.get("active") is None,
          "a valid upsert answers 201 (active false left out)")
    check(all(k not in r.text for k in ("passwordHash", "readOnlyPasswordHash", "signingKeys")),
          "the upsert reply carries no hashes and no keys")
    check(HASH not in n.stderr(), "the password hash is never logged")

    r = request(a, "GET", "/v2/users/defaultUser")
    doc = json.loads(r.body) if r.status == 200 else {}
    check(r.header("Content-Type") == JS and r.text.startswith('{\n  "user": {'),
          "getUser is indented JSON as text/javascript")
    check(doc.get("topics", 1) is None and doc.get("queues", 1) is None and
          doc.get("flowControls", 1) is None and doc.get("globalParallelism", 1) is None,
          "without details the four lists are null")
    user = doc.get("user", {})
    check("passwordHash" not in user and set(user.get("signingKeys", {})) <=
          {"created_at", "updated_at"}, "getUser shows no hashes and no key texts")
    r = request(a, "GET", "/v2/users/nobody")
    check(r.status == 404 and "user (nobody) not found" in r.text, "unknown user: 404")

    # A queue of defaultUser, then a removal whose id is a pattern.
    q = request(n.public, "POST", "/v2/queues/", body=json.dumps({"queueName": "keep-me"}),
                headers={"Authorization": "Bearer " + n.token, "Content-Type": "application/json"},
                auth=False)
    check(q.status in (200, 201), "defaultUser creates a queue on the public API")
    r = request(a, "DELETE", "/v2/users/*")
    check(r.status == 200, "DELETE /v2/users/* answers 200")
    d = json.loads(request(a, "GET", "/v2/users/defaultUser?details=true").body)
    names = [x.get("name", "") for x in d.get("queues") or []]
    check(any(nm.startswith("keep-me") for nm in names), "DELETE /v2/users/* keeps other users' "
          "queues")
    check(any(f.get("flowControlKey") == "$" and f.get("lastUsed") == 0
              for f in d.get("flowControls") or []), "details list the global '$' flow control")
    r = request(a, "DELETE", "/v2/users/adminE2e?timeout=0")
    check(r.status == 500, "a removal with timeout 0 fails before it starts")
    check(request(a, "GET", "/v2/users/adminE2e").status == 200, "... and removes nothing")

    r = request(a, "POST", "/v2/users/adminE2e/keys",
                body=json.dumps({"currentSigningKey": "c1", "nextSigningKey": "n1"}))
    check(r.status == 200 and r.text == "OK", "signing keys replaced")
    r = request(a, "POST", "/v2/users/nobody/keys",
                body=json.dumps({"currentSigningKey": "c1", "nextSigningKey": "n1"}))
    check(r.status == 404, "keys of an unknown user: 404")

    r = request(a, "GET", "/v2/users/defaultUser/redactedToken")
    token = r.text
    q = request(n.public, "GET", "/v2/queues", headers={"Authorization": "Bearer " + token},
                auth=False)
    check(r.status == 200 and q.status == 200 and "keep-me" in q.text,
          "an admin token reads the public GET /v2/queues")
    r = request(a, "GET", "/v2/users/defaultUser/redactedToken?redirect=true")
    raw = r.header("Location") or ""
    qs = urllib.parse.parse_qs(urllib.parse.urlparse(raw).query)
    # A token carries its expiry second, so the redirect's own token is checked by using it.
    redirected = (qs.get("zolvex_token") or [""])[0]
    rq = request(n.public, "GET", "/v2/queues",
                 headers={"Authorization": "Bearer " + redirected}, auth=False)
    check(r.status == 302 and rq.status == 200 and "keep-me" in rq.text
          and not any(ch in raw.split("zolvex_token=", 1)[-1].split("&", 1)[0] for ch in "+/="),
          "the redirect carries the token percent-encoded")
    check(request(a, "GET", "/v2/users/defaultUser/redactedToken?redirect=TRUE").status == 200,
          "only redirect=true redirects")
    r = request(a, "DELETE", "/v2/users/adminE2e")
    check(r.status == 200 and request(a, "GET", "/v2/users/adminE2e").status == 404,
          "a user is removed")


def quotas(n):
    a = n.admin
    post = lambda b: request(a, "POST", "/v2/quotas/updateAll", body=json.dumps(b))  # noqa: E731
    r = post({"field": "maxTopics", "from": 100, "to": 200, "count": 0})
    check(r.status == 200 and json.loads(r.body) == {"updated": 0, "remaining": 4},
          "count 0 only counts the four built-in users")
    r = post({"field": "maxTopics", "targetField": "maxQueues", "to": 5})
    check(r.status == 400 and json.loads(r.body)["error"] ==
          "field and targetField must be same if from is not specified", "targetField rule")
    r = post({"field": "maxTopics", "to": 4294967297})
    check(r.status == 400, "a value beyond 32 bits is refused, not cut to 1")
    r = post({"field": "maxTopics", "from": 100, "to": 150, "count": 3})
    check(json.loads(r.body) == {"updated": 3, "remaining": 1}, "count bounds the updates")
    r = post({"field": "MAXTOPICS", "from": 100, "to": 150})
    check(json.loads(r.body) == {"updated": 1, "remaining": 0}, "field names in any case")
    r = request(a, "GET", "/v2/quotas/MaxTopics")
    check(json.loads(r.body) == {"field": "MaxTopics", "value": {"150": 4}},
          "value distribution of a field")
    r = post({"field": "maxTopics", "userIds": ["testUser1", "nobody"], "to": 100})
    check(r.status == 404, "an unknown listed user: 404")
    r = request(a, "GET", "/v2/quotas/MaxTopics")
    check(json.loads(r.body)["value"] == {"100": 1, "150": 3}, "users before it stay updated")
    r = request(a, "GET", "/v2/quotas/maxWaitListSize")
    check(r.status == 400 and json.loads(r.body) == {"error": "field maxWaitListSize not found"},
          "maxWaitListSize has no row")
    r = request(a, "GET", "/v2/quotas")
    check(r.text.count("<li><a href=\"/v2/quotas/") == 18, "the quota page lists 18 fields")
    post({"field": "maxTopics", "to": 100})


def hosts_and_pool(n):
    a = n.admin
    r = request(a, "GET", "/v2/host-blocker")
    check(all(t in r.text for t in ("No hosts with timeout", "No blocked hosts",
                                    "No trusted hosts")), "empty host blocker page")
    check(request(a, "GET", "/v2/host-blocker/set?operation=TRUST&url=h").status == 400,
          "operation is compared exactly")
    check(request(a, "GET", "/v2/host-blocker/set?operation=trust").status == 404,
          "no url: 404")
    r = request(a, "GET", "/v2/host-blocker/set?operation=trust&url=a%3Cb%3E.example")
    check(r.status == 302, "trust redirects")
    r = request(a, "GET", "/v2/host-blocker")
    check("a&lt;b&gt;.example" in r.text and "<b>" not in r.text,
          "a trusted host is listed, escaped")
    r = request(a, "POST", "/v2/databases", body=json.dumps({"id": "db1"}))
    check(r.status == 400, "a database without url: 400")
    pool = json.loads(request(a, "GET", "/v2/node-metrics").body)["pool"]
    db_id, db = next(iter(pool.items()))
    url = db["redisConfig"]["url"].replace("redis://", "redis://:mirel-pondo@")
    r = request(a, "POST", "/v2/databases", body=json.dumps({"id": db_id, "url": url}))
    check(r.status == 500 and r.text.startswith("failed to add database: another database "
                                                "exists with same id") and "mirel" not in r.text,
          "a taken database id: 500 naming the database, password masked")
    r = request(a, "POST", "/v2/databases", body=json.dumps({"id": "db2", "url": url}))
    check(r.status == 500 and db_id in r.text, "a taken database url: 500 naming its id")


def background(n):
    a = n.admin
    r = request(a, "GET", "/v2/backgroundTasks/tasks?count=0")
    check(r.status == 400 and json.loads(r.body)["error"] == "count must be between 1 and 1000",
          "count 0 refused")
    check(request(a, "GET", "/v2/backgroundTasks/tasks?count=1001").status == 400, "count 1001")
    r = request(a, "GET", "/v2/backgroundTasks/status")
    s = json.loads(r.body)
    check(r.header("Content-Type") == JS and s.get("started") is True and "taskLimit" in s,
          "worker status")
    r = request(a, "POST", "/v2/backgroundTasks/bulkAction?userId=u&actionId=a&mode=zolvex%20")
    check(r.status == 400, "mode with a trailing blank refused")
    r = request(a, "POST", "/v2/backgroundTasks/bulkAction?userId=u&mode=zolvex")
    check(json.loads(r.body)["error"] == "userId and actionId are required", "action id needed")
    r = request(a, "GET", "/v2/activeBulkActions/filters?userId=u&mode=zolvex&kind=x")
    check(json.loads(r.body)["error"] == 'kind must be "cancel"', "kind must be cancel")
    r = request(a, "GET", "/v2/activeBulkActions/filters?userId=defaultUser&mode=workflow")
    check(json.loads(r.body) == {"activeBulkActions": []}, "no active bulk actions")
    r = request(a, "DELETE", "/v2/backgroundTasks/task?taskId=1-1")
    check(r.status == 400 and json.loads(r.body)["error"] == "task 1-1 is not in the stream",
          "deleting an absent task")
    r = request(a, "POST", "/v2/backgroundTasks/restart")
    check(r.status == 200 and "restart started" in r.text, "restart accepted")


def stuck(n):
    a = n.admin
    r = request(a, "GET", "/v2/queues/cancelStuckMessages")
    check(r.status == 400 and json.loads(r.body)["error"] == "userId is required", "user needed")
    r = request(a, "GET", "/v2/queues/cancelStuckMessages?userId=defaultUser&before=abc")
    check(r.status == 400 and json.loads(r.body)["error"].startswith(
        "before must be a unix timestamp in milliseconds: "), "before must be a number")
    r = request(a, "GET", "/v2/queues/cancelStuckMessages?userId=defaultUser")
    check(r.status == 500 and json.loads(r.body) == {"error": "elasticsearch client not found"},
          "without Elasticsearch a run fails with its text")
    r = request(a, "GET", "/v2/queues/cancelStuckMessages/stop")
    check(r.status == 400 and "no cancelStuckMessages run" in r.text, "stop without a run")
    r = request(a, "GET", "/v2/queues/cancelStuckMessagesAllUsers")
    check(r.status == 200, "the all-users job starts")
    r = request(a, "GET", "/v2/schedules/addMissingTasks")
    check(r.status == 200 and r.text == "OK", "missing schedule tasks added")
    r = request(a, "GET", "/v2/flowControl/resetCounters")
    check(r.status == 200 and r.text == "0", "counters rebuilt from empty pending lists")
    # Scores far in the future: a due waker would be taken by the flow-control loop between
    # the requests.
    r = request(a, "GET", "/v2/users/defaultUser/flowControl/k1/wakerTask/4102444800000")
    r2 = request(a, "GET", "/v2/users/defaultUser/flowControl/k1/wakerTask/4102444800005")
    check(r.text == "1" and r2.text == "0", "a waker is added once, then moved")
    r = request(a, "DELETE", "/v2/users/defaultUser/flowControl/k1/wakerTask")
    r2 = request(a, "DELETE", "/v2/users/defaultUser/flowControl/k1/wakerTask")
    check(r.text == "1" and r2.text == "0", "a waker is removed once")
    check(request(a, "GET", "/v2/users/u/flowControl/k/wakerTask/x").status == 400,
          "a score that is not a number: 400")


def metrics(n):
    a = n.admin
    r = request(a, "GET", "/v2/metrics")
    m = json.loads(r.body) if r.status == 200 else {}
    check(m.get("timestamp", 0) > 0 and set(m.get("httpServer", {})) == {"admin", "public"},
          "stored collection with both HTTP servers")
    m = json.loads(request(a, "GET", "/v2/metrics?force=true").body)
    check(m["timestamp"] == 0 and m["totalUserCount"] == 4, "a forced collection")
    m = json.loads(request(a, "GET", "/v2/node-metrics").body)
    check(m["timestamp"] == 0 and m["totalUserCount"] == 0 and "users" not in m, "node metrics")
    r = request(a, "GET", "/v2/user-metrics/defaultUser")
    check(json.loads(r.body).get("found") is True, "user metrics")
    check(json.loads(request(a, "GET", "/v2/user-metrics/nobody").body)["found"] is False,
          "an unknown user's metrics say found false")
    r = request(a, "GET", "/v2/list-user-metrics")
    check("4 Zolvex users:" in r.text and '/v2/user-metrics/testUser1"' in r.text, "user list")
    r = request(a, "GET", "/debug")
    try:
        doc = json.loads(r.body)
    except ValueError:
        doc = {}
    check(r.header("Content-Type") == JS and "Memory" in doc and "TotalAlloc" in doc["Memory"],
          "/debug is a JSON document")
    check(doc.get("Version") == "test", "/debug reports the node's version")
    for p in ("0", "101", "abc"):
        r = request(a, "GET", "/debug/memlimit/" + p)
        want = "illegal memory limit percentage: %s" % ("-1" if p == "abc" else p)
        check(r.status == 400 and r.text == want, "memory limit %s refused" % p)
    r = request(a, "POST", "/debug/memlimit/100")
    check(r.status == 200 and json.loads(r.body)["memory_limit_percentage"] == 100, "limit 100")
    r = request(a, "GET", "/debug/memlimit/")
    check(r.status == 200 and "fetch_limit" in json.loads(r.body), "limits shown")


def chromium_pages(n):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        print("SKIP headless page checks: chromium is not installed (scripts/install-deps)")
        return
    host, port = n.admin.split(":")
    cred = "admin:" + urllib.parse.quote(PASSWORD, safe="")
    # What the pages' scripts put into the document (the script texts hold these words too, so
    # each is looked for with its element around it).
    pages = {"/": ['>[\u2699 System]</button>', "ZOLVEX ADMIN INTERFACE"],
             "/v2/backgroundTasks": ['id="state">RUNNING</div>', 'id="streamSize">1<',
                                     "<td>cancel_message</td>", "<td>action_id=action_x  "],
             "/v2/activeBulkActions": ["Enter a user ID to load active filters."],
             "/v2/host-blocker": ["Trusted Hosts:"], "/v2/rpsLimit": ["RPS Enabled Users:"],
             "/v2/quotas": ["maxtopics"], "/v2/list-user-metrics": ["Zolvex users:"]}
    # The worker restarted earlier: the panel is loaded once it runs again.
    deadline = time.time() + 60
    while time.time() < deadline:
        st = json.loads(request(n.admin, "GET", "/v2/backgroundTasks/status").body)
        if st["running"] and not st["restarting"]:
            break
        time.sleep(0.2)
    # A bulk cancellation whose action record never comes waits in the stream for a minute.
    request(n.admin, "POST",
            "/v2/backgroundTasks/bulkAction?userId=defaultUser&mode=zolvex&actionId=action_x")
    for path, wants in pages.items():
        with tempfile.TemporaryDirectory() as profile:
            args = [exe, "--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr",
                    "--v=0", "--virtual-time-budget=5000", "--dump-dom",
                    "http://%s@%s:%s%s" % (cred, host, port, path)]
            if os.geteuid() == 0:
                args.insert(1, "--no-sandbox")
            p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        console = [ln for ln in p.stderr.splitlines() if "CONSOLE" in ln]
        errors = [ln for ln in console if "Uncaught" in ln or "Error" in ln]
        check(not errors, "%s runs without script errors %s" % (path, errors[:2]))
        missing = [w for w in wants if w not in p.stdout]
        check(not missing, "%s shows %s" % (path, missing or wants))


def main():
    n = Node()
    try:
        for part in (frame, users, quotas, hosts_and_pool, background, stuck, metrics,
                     chromium_pages):
            part(n)
    finally:
        status = n.stop()
        check(status == 0, "servicenode stops cleanly on SIGTERM")
    finish()


if __name__ == "__main__":
    main()
