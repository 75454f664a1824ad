#!/usr/bin/env bash
# What write-behind persistence costs: redis-benchmark against tools/kvserver with its LSM store
# in memory (no --data-dir, as the development server runs it), on disk (LSM and B+tree), each
# as a ratio to the same server run with --bench-without-queue (nothing queued or stored), all
# four servers in one run. Every case runs interleaved over the servers, ROUNDS times; the
# median is reported, with the server CPU per request (user + system time from /proc/PID/stat,
# the write-behind work that follows the client's last request included), and for -P 16 over
# 100k keys that CPU split by thread: connection threads, persistence loop, commit thread and
# the stores' helpers, RocksDB's flushes and compactions (from /proc/PID/task/*/stat).
#
#   bench/kvserver_persistence.sh [BUILD_DIR] [REQUESTS] [ROUNDS]
#
# REQUESTS (default 1000000) is the count at -P 16; -P 1 runs a quarter of it. The rates are
# meant as sustained ones: a run of 600,000 at -P 16 lasts under half a second on the baseline,
# and both sides read below what they sustain (the baseline's MSET over 100k keys 1.38 M/s at
# 600,000 and 1.94 M/s at 2,000,000, its SET 2.41 M/s and 2.94 M/s), while the queue may still
# hold up to its throttle's bound when the clients end, a larger share of a short run. Rates come
# from redis-benchmark's final CSV figure, four client processes side by side (-c 50 in all). Cases:
# SET, GET, INCR, LPUSH, HSET, SADD, ZADD, XADD, MSET (10 keys), EVALSHA of GET+INCR on one
# declared key (plain and with the key-locking flag), each at -P 1 and -P 16, over 100,000
# random keys and on one hot key. CASES (environment) narrows the commands, e.g. CASES=set,incr,
# PIPELINES the pipeline depths (PIPELINES=16), SERVERS the servers (SERVERS=memory) and SPREAD
# the keys (SPREAD=hot: the hot key only, SPREAD=100k: the random keys only; both by default).
# Also: MEMORY=1 adds the RSS per key after 1,000,000 SETs of 100-byte values (read 14 s after
# the server falls idle, once the idle server has given its free pages back); CHURN=1 adds
# 1,000,000 SET/DEL pairs over 100,000 keys and then times DBSIZE and a full SCAN against a
# fresh server; TRICKLE=1 adds the bytes each disk store writes per SET at a trickle (one
# client, a SET every 5 ms, after 1,000,000 SETs), twice: what reached the data directory's
# device (its sectors written, the whole machine's; run it on a quiet one) and what the process
# dirtied by /proc/PID/io (which counts a written page's whole page-cache folio, up to 2 MiB,
# where the device gets only the blocks written). On a virtual machine that hands
# its free memory back to its host (free page reporting), the run also says how much went back
# while it ran: a page taken from it again waits for the host at its first touch (a few
# microseconds, up to some 50 on a loaded host), so the rates of the cases that grow the stores
# (HSET, XADD, MSET over 100k keys) vary with the host between runs, by up to 0.3. The stores
# pay for it more than the baseline, which takes fewer new pages. To compare builds without the
# host, pause the reporting for the run (as root: page_reporting_delay_ms of an hour, or
# min_free_ms on kernels that have that instead, and the free memory touched once so that the
# host backs it; both put back afterwards): the run's line
# on free page reporting names the delay it ran with.
set -euo pipefail
build="${1:-build}"
requests="${2:-1000000}"
rounds="${3:-3}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "kvserver_persistence: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "kvserver_persistence: $server is not built"; exit 1; }
exec python3 - "$server" "$requests" "$rounds" <<'PY'
import os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

server, requests, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
password = os.urandom(12).hex()  # a throwaway password made for this run
data = tempfile.mkdtemp(prefix="kvpersist-")
tick = os.sysconf("SC_CLK_TCK")
procs = []

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(args):
    port = free_port()
    p = subprocess.Popen([server, "--port", str(port), "--password", password] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(p)
    if "ready" not in p.stdout.readline():
        raise SystemExit("kvserver did not start: %s" % args)
    return {"port": port, "proc": p}

def stop_all():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try: p.wait(timeout=60)
        except subprocess.TimeoutExpired: p.kill()
    shutil.rmtree(data, ignore_errors=True)

def stat_ticks(path):
    # User + system CPU ticks of a process or thread, from its stat file.
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def cpu_ticks(pid):
    return stat_ticks("/proc/%d/stat" % pid)

# Thread groups of the CPU split (thread names): the persistence loop, the commit thread and the
# stores' helpers (run writers, batch builders, node linkers), RocksDB's flushes and compactions;
# the rest is the connection threads (which end with their connections) and whatever else runs.
def thread_group(name):
    if name == "kv-persist": return "loop"
    if name.startswith("kv-persist-"): return "store"
    if name.startswith("rocksdb"): return "rocksdb"
    return None

def group_ticks(pid):
    # CPU ticks by thread group of the threads alive now, and of the whole process ("total").
    out = {"total": cpu_ticks(pid)}
    try: tasks = os.listdir("/proc/%d/task" % pid)
    except OSError: return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                group = thread_group(f.read().strip())
            if group is None: continue
            out[group] = out.get(group, 0) + stat_ticks("/proc/%d/task/%s/stat" % (pid, t))
        except OSError:
            pass
    return out

def settle(pid, limit=30.0):
    # Waits until the server stops using CPU (the queue behind the last request is written).
    end = time.time() + limit
    last = cpu_ticks(pid)
    while time.time() < end:
        time.sleep(0.1)
        now = cpu_ticks(pid)
        if now - last <= 1: return
        last = now

def cli(srv, *args):
    out = subprocess.run(["redis-cli", "-p", str(srv["port"]), "-a", password, "--no-auth-warning"]
                         + list(args), capture_output=True, text=True, timeout=600)
    return out.stdout.strip()

def bench(srv, case, pipeline, hot, n):
    # Four single-threaded redis-benchmark processes side by side (-c 50 in all). Each one's
    # final CSV figure is exact: with --threads, redis-benchmark only stops at its next 250 ms
    # throughput tick, which skews short runs. The rate is all requests over the slowest
    # process's time.
    procs_n = 4
    per = [n // procs_n + (1 if i < n % procs_n else 0) for i in range(procs_n)]
    clients = [50 // procs_n + (1 if i < 50 % procs_n else 0) for i in range(procs_n)]
    # redis-benchmark's own lpush, sadd, hset and zadd tests write one key whatever -r says
    # (only their members are random), and without -r their sadd and zadd add one member over
    # and over, which changes nothing after the first. So these four name their keys here: on
    # random keys every key and member is random; on the hot key the key is one and the members
    # are still random (-r is given for them).
    rand_members = False
    if case.startswith("evalsha"):
        cmd = ["EVALSHA", srv[case], "1", "counter:__rand_int__"]
    elif case == "xadd":  # redis-benchmark 7.0 has no xadd test of its own
        cmd = ["XADD", "stream:__rand_int__", "*", "field", "value"]
    elif case in ("lpush", "sadd", "hset", "zadd"):
        key = case + (":hot" if hot else ":__rand_int__")
        cmd = {"lpush": ["LPUSH", key, "xxx"],
               "sadd": ["SADD", key, "element:__rand_int__"],
               "hset": ["HSET", key, "element:__rand_int__", "xxx"],
               "zadd": ["ZADD", key, "__rand_int__", "element:__rand_int__"]}[case]
        rand_members = hot and case != "lpush"
    else:
        cmd = ["-t", case]
    pid = srv["proc"].pid
    if case == "lpush" and hot:
        # The hot list starts empty in every round: rounds of 600,000 would otherwise take it past
        # the server's record limit (about 2 M of these elements), which refuses the pushes.
        cli(srv, "DEL", key)
        settle(pid)
    before = group_ticks(pid)
    runs = []
    for i in range(procs_n):
        args = ["redis-benchmark", "-h", "127.0.0.1", "-p", str(srv["port"]), "-a", password,
                "-n", str(per[i]), "-c", str(clients[i]), "-P", str(pipeline), "--csv"]
        if not hot or rand_members: args += ["-r", "100000"]
        runs.append(subprocess.Popen(args + cmd, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True))
    outs = [r.communicate(timeout=900)[0] for r in runs]
    settle(pid)
    after = group_ticks(pid)
    used = after["total"] - before["total"]
    # The split per request: a group's threads do not end during a case, so the difference of
    # their sums is theirs; the connection threads' is what is left of the process's.
    split = {g: (after.get(g, 0) - before.get(g, 0)) * 1e6 / tick / n
             for g in ("loop", "store", "rocksdb")}
    split["conn"] = used * 1e6 / tick / n - sum(split.values())
    seconds = 0.0
    for i, out in enumerate(outs):
        m = re.search(r'^"[^"]*","([0-9.]+)"', out, re.M)
        if not m or float(m.group(1)) <= 0:
            print("no rate:", cmd, out[-300:], file=sys.stderr)
            return 0.0, used * 1e6 / tick / n, split
        seconds = max(seconds, per[i] / float(m.group(1)))
    return n / seconds, used * 1e6 / tick / n, split

cases = ["set", "get", "incr", "lpush", "hset", "sadd", "zadd", "xadd", "mset", "evalsha",
         "evalsha-kl"]
if os.environ.get("CASES"):
    cases = [c for c in os.environ["CASES"].split(",") if c]
pipelines = [int(p) for p in os.environ.get("PIPELINES", "1,16").split(",") if p]
spread = [s for s in os.environ.get("SPREAD", "100k,hot").split(",") if s]
if not spread or any(s not in ("100k", "hot") for s in spread):
    raise SystemExit("kvserver_persistence: SPREAD takes hot, 100k or both (hot,100k)")
hots = [s == "hot" for s in ("100k", "hot") if s in spread]
names = ["baseline", "memory", "lsm-disk", "btree-disk"]
if os.environ.get("SERVERS"):
    names = ["baseline"] + [n for n in os.environ["SERVERS"].split(",") if n in names[1:]]
server_args = {
    "baseline": ["--bench-without-queue"],
    "memory": [],
    "lsm-disk": ["--data-dir", data + "/lsm", "--db-type", "lsm"],
    "btree-disk": ["--data-dir", data + "/btree", "--db-type", "btree"],
}
servers = {n: start(server_args[n]) for n in names}
script = "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])"
for s in servers.values():
    s["evalsha"] = cli(s, "SCRIPT", "LOAD", script)
    s["evalsha-kl"] = cli(s, "SCRIPT", "LOAD", "#!lua flags=allow-key-locking\n" + script)

def reporting_delay():
    # How long free memory waits before it is handed to the host (see the header).
    d = "/sys/module/page_reporting/parameters/"
    for name, text in (("page_reporting_delay_ms", "after %d ms"),
                       ("min_free_ms", "of pages free for %d ms at least")):
        try:
            with open(d + name) as f:
                return text % int(f.read())
        except (OSError, ValueError):
            pass
    return "after a delay this kernel does not show"

def reported_kib():
    # The free memory handed to the host so far (see the header), or None without reporting.
    try:
        with open("/sys/module/page_reporting/parameters/reported_kib") as f: return int(f.read())
    except (OSError, ValueError):
        return None

try:
    with open("/proc/loadavg") as f: load = " ".join(f.read().split()[:3])
    print("kvserver_persistence: %d requests at -P 16, %d at -P 1, median of %d, load average %s"
          % (requests, requests // 4, rounds, load), flush=True)
    reported_from = reported_kib()
    results = {}  # (case, pipeline, hot) -> name -> [(rps, cpu)]
    for r in range(rounds):
        for case in cases:
            for pipeline in pipelines:
                for hot in hots:
                    n = requests if pipeline == 16 else requests // 4
                    for name in names:
                        results.setdefault((case, pipeline, hot), {}).setdefault(name, []).append(
                            bench(servers[name], case, pipeline, hot, n))
        print("round %d done" % (r + 1), file=sys.stderr, flush=True)
    med = lambda xs: statistics.median(xs)
    print("%-11s %3s %-6s %10s | %s | %s" % ("case", "-P", "keys", "base rps",
          " ".join("%10s" % n for n in names[1:]), "CPU us/op " + " ".join(
              "%6s" % n[:6] for n in names)))
    rate = {}
    for (case, pipeline, hot), by in results.items():
        base = med([x[0] for x in by["baseline"]])
        rate[(case, pipeline, hot)] = {n: med([x[0] for x in by[n]]) for n in names}
        ratios = " ".join("%10.2f" % (med([x[0] for x in by[n]]) / base if base else 0)
                          for n in names[1:])
        cpus = " ".join("%6.2f" % med([x[1] for x in by[n]]) for n in names)
        print("%-11s %3d %-6s %10.0f | %s | %s" % (case, pipeline, "hot" if hot else "100k",
                                                   base, ratios, cpus))
    # Where each server's CPU per request went at -P 16 over 100k keys (medians of the rounds).
    split_groups = ("conn", "loop", "store", "rocksdb")
    print("CPU split at -P 16 over 100k keys, us/op: conn (connection threads and the rest) / "
          "loop (persistence loop) / store (commit thread and the stores' helpers) / "
          "rocksdb (flushes and compactions)")
    for (case, pipeline, hot), by in results.items():
        if pipeline != 16 or hot: continue
        cells = []
        for n in names:
            cells.append("%s %s" % (n, "/".join("%.2f" % med([x[2][g] for x in by[n]])
                                                for g in split_groups)))
        print("  %-11s %s" % (case, "  ".join(cells)))
    if reported_from is not None:
        print("free page reporting: %.1f GB of free memory handed to the host during the run "
              "(reports %s)" % ((reported_kib() - reported_from) / 1048576.0, reporting_delay()))
    for rel, to in (("evalsha", "incr"), ("evalsha-kl", "incr"), ("mset", "set")):
        for pipeline in (1, 16):
            for hot in (False, True):
                a, b = rate.get((rel, pipeline, hot)), rate.get((to, pipeline, hot))
                if not a or not b: continue
                print("%s/%s -P %d %s: %s" % (rel, to, pipeline, "hot" if hot else "100k",
                      " ".join("%s %.2f" % (n, a[n] / b[n] if b[n] else 0) for n in names)))

    if os.environ.get("MEMORY"):
        # RSS per key: 1,000,000 SETs of 100-byte values on fresh servers.
        for name, args in (("baseline", ["--bench-without-queue"]), ("memory", [])):
            s = start(args)
            rss0 = int(open("/proc/%d/statm" % s["proc"].pid).read().split()[1])
            subprocess.run(["redis-benchmark", "-p", str(s["port"]), "-a", password, "-t", "set",
                            "-n", "3000000", "-r", "1000000", "-d", "100", "-P", "16", "-c", "50",
                            "--threads", "4", "-q"], capture_output=True, timeout=900)
            settle(s["proc"].pid)
            keys = int(cli(s, "DBSIZE"))
            if keys == 0:
                # Without the queue nothing reaches the store that DBSIZE counts: the distinct
                # keys 3,000,000 draws from 1,000,000 give.
                keys = round(1000000 * (1 - (1 - 1e-6) ** 3000000))
            # The allocator's free pages go back to the system once the server has stayed idle
            # for 10 s (and what later flushes free, within 3 s more): RSS is read 14 s on.
            time.sleep(14)
            rss = int(open("/proc/%d/statm" % s["proc"].pid).read().split()[1])
            print("memory %-9s keys %d, RSS %.1f bytes per key" % (
                name, keys, (rss - rss0) * os.sysconf("SC_PAGE_SIZE") / max(keys, 1)), flush=True)

    if os.environ.get("CHURN"):
        # 1,000,000 SET/DEL pairs over 100,000 keys, then DBSIZE and a full SCAN.
        def timed_scan(s):
            t0 = time.time(); cli(s, "DBSIZE"); t1 = time.time()
            out = subprocess.run(["redis-cli", "-p", str(s["port"]), "-a", password,
                                  "--no-auth-warning", "--scan"],
                                 capture_output=True, text=True, timeout=900).stdout
            return t1 - t0, time.time() - t1, len(out.split())
        for name, args in (("memory", []), ("lsm-disk", ["--data-dir", data + "/churn-lsm",
                           "--db-type", "lsm"]), ("btree-disk", ["--data-dir", data +
                           "/churn-btree", "--db-type", "btree"])):
            fresh = start(args[:1] + ([args[1] + "-fresh"] if len(args) > 1 else []) + args[2:])
            s = start(args)
            for srv in (fresh, s):
                subprocess.run(["redis-benchmark", "-p", str(srv["port"]), "-a", password, "-t",
                                "set", "-n", "100000", "-r", "100000", "-P", "16", "-q"],
                               capture_output=True, timeout=900)
            # The SETs and the DELs run side by side, so that they interleave.
            t0 = time.time()
            runs = [subprocess.Popen(["redis-benchmark", "-p", str(s["port"]), "-a", password,
                                      "-r", "100000", "-n", "1000000", "-P", "16", "-c", "25",
                                      "--threads", "2", "-q", cmd, "key:__rand_int__"] +
                                     (["v"] if cmd == "SET" else []),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for cmd in ("SET", "DEL")]
            for r in runs: r.wait(timeout=900)
            settle(s["proc"].pid, 300)
            churn = time.time() - t0
            f = timed_scan(fresh); c = timed_scan(s)
            print("churn %-10s pairs in %.1fs; fresh DBSIZE %.3fs SCAN %.2fs (%d keys); "
                  "churned DBSIZE %.3fs SCAN %.2fs (%d keys)" % ((name, churn) + f + c),
                  flush=True)

    if os.environ.get("TRICKLE"):
        # Bytes each disk store writes per write at a trickle: 1,000,000 SETs over 1,000,000
        # keys, then 2,000 single SETs from one client about 5 ms apart (each one its own commit
        # and sync). Two counts: the sectors the data directory's device took meanwhile (from
        # the whole machine, the file system's journal included), and the bytes the process
        # dirtied as /proc/PID/io counts them. The latter counts each written page's whole
        # page-cache folio: a B+tree commit writes about ten pages into a file the page cache
        # holds in large folios, and read 150-300 KB per SET there against 43 KB on the device.
        def written(pid):
            with open("/proc/%d/io" % pid) as f:
                for l in f:
                    if l.startswith("write_bytes:"): return int(l.split()[1])
            return 0
        def device_stat():
            # The device's (or partition's) stat file: its seventh field is sectors written.
            dev = os.stat(data).st_dev
            path = "/sys/dev/block/%d:%d/stat" % (os.major(dev), os.minor(dev))
            try:
                with open(path) as f:
                    return int(f.read().split()[6]) * 512
            except (OSError, IndexError, ValueError):
                return None
        for name, args in (("lsm-disk", ["--data-dir", data + "/trickle-lsm", "--db-type", "lsm"]),
                           ("btree-disk", ["--data-dir", data + "/trickle-btree", "--db-type",
                                           "btree"])):
            s = start(args)
            subprocess.run(["redis-benchmark", "-p", str(s["port"]), "-a", password, "-t", "set",
                            "-n", "1000000", "-r", "1000000", "-P", "16", "-c", "50",
                            "--threads", "4", "-q"], capture_output=True, timeout=900)
            settle(s["proc"].pid)
            conn = socket.create_connection(("127.0.0.1", s["port"]))
            replies = conn.makefile("rb")
            def call(*words):
                conn.sendall(("*%d\r\n" % len(words) + "".join(
                    "$%d\r\n%s\r\n" % (len(w), w) for w in words)).encode())
                return replies.readline()
            call("AUTH", password)
            before = written(s["proc"].pid)
            device_before = device_stat()
            t0 = time.time()
            for i in range(2000):
                call("SET", "key:%012d" % (i * 7919 % 1000000), "v%d" % i)
                time.sleep(0.005)
            took = time.time() - t0
            settle(s["proc"].pid)
            used = written(s["proc"].pid) - before
            device_after = device_stat()
            conn.close()
            device = ("%.1f KB per SET to the device" % (
                (device_after - device_before) / 2000 / 1024)
                if device_before is not None and device_after is not None
                else "the device's count unreadable")
            print("trickle %-10s 2000 SETs in %.1fs: %s; %.1f KB per SET dirtied by the process" % (
                name, took, device, used / 2000 / 1024), flush=True)
finally:
    stop_all()
PY
