#!/usr/bin/env bash
# What write-behind persistence costs: redis-benchmark SET and GET over 100,000 random keys
# against tools/kvserver with its LSM store in memory (no --data-dir), on disk (--data-dir, LSM
# and B+tree), and, when a baseline build is given, against a kvserver without persistence,
# all in the same run. Prints requests per second per case and the ratio to the baseline.
#
#   bench/kvserver_persistence.sh [BUILD_DIR] [REQUESTS] [BASELINE_KVSERVER]
set -euo pipefail
build="${1:-build}"
requests="${2:-1000000}"
baseline="${3:-}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "kvserver_persistence: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "kvserver_persistence: $server is not built"; exit 1; }

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
data=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT

# bench NAME BINARY [ARGS...]: prints "NAME set=RPS get=RPS".
bench() {
  local name="$1" bin="$2"; shift 2
  local port out
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  out=$(mktemp)
  "$bin" --port "$port" --password "$password" "$@" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do grep -q ready "$out" && break; sleep 0.05; done
  # The password is a throwaway one made for this run.
  local res
  res=$(redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -t set,get -r 100000 \
    -n "$requests" -c 50 -P 16 --threads 4 -q 2>/dev/null | tr '\r' '\n' |
    grep "requests per second" | awk '{print $1 $2}' | tr '\n' ' ')
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  rm -f "$out"
  echo "$name $res"
}

echo "kvserver_persistence: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
results=()
if [ -n "$baseline" ] && [ -x "$baseline" ]; then
  results+=("$(bench no-persistence "$baseline")")
fi
results+=("$(bench lsm-in-memory "$server")")
results+=("$(bench lsm-on-disk "$server" --data-dir "$data/lsm" --db-type lsm)")
results+=("$(bench btree-on-disk "$server" --data-dir "$data/btree" --db-type btree)")
printf '%s\n' "${results[@]}"
if [ -n "$baseline" ] && [ -x "$baseline" ]; then
  printf '%s\n' "${results[@]}" | python3 -c '
import re, sys
rows = [l.split() for l in sys.stdin if l.strip()]
def rps(row, t):
    for f in row[1:]:
        m = re.match(t.upper() + r":([0-9.]+)", f)
        if m: return float(m.group(1))
base = rows[0]
for row in rows[1:]:
    print("%-14s set %.2f  get %.2f of the baseline" % (row[0], rps(row, "set") / rps(base, "set"),
          rps(row, "get") / rps(base, "get")))
'
fi
