#!/usr/bin/env bash
# EVALSHA against tools/kvserver with redis-benchmark: a small script that does one GET and
# one INCR (loaded once with SCRIPT LOAD, then run by its SHA-1 as the service does), beside
# plain INCR in the same run; 50 clients, 4 benchmark threads, pipeline depth 1 and 16. The
# script carries "#!lua flags=allow-key-locking", so it locks its declared key only; a second
# run without the header shows the global-lock path.
#
#   bench/scripting_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-500000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "scripting_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "scripting_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

cli() { redis-cli -h 127.0.0.1 -p "$port" -a "$password" --no-auth-warning "$@"; }
body='redis.call("GET", KEYS[1]); return redis.call("INCR", KEYS[1])'
keyed=$(cli SCRIPT LOAD "#!lua flags=allow-key-locking
$body")
global=$(cli SCRIPT LOAD "$body")

bench() {  # title pipeline command...
  local title=$1 pipe=$2
  shift 2
  # The password is a throwaway one made for this run.
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n "$requests" -c 50 -P "$pipe" \
    --threads 4 -r 100000 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    sed "s/^.*: \([0-9.]* requests\)/-P $pipe  $title: \1/"
}
echo "scripting_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for p in 1 16; do
  bench "INCR" "$p" INCR "key:__rand_int__"
  bench "EVALSHA GET+INCR (key locks)" "$p" EVALSHA "$keyed" 1 "key:__rand_int__"
  bench "EVALSHA GET+INCR (global lock)" "$p" EVALSHA "$global" 1 "key:__rand_int__"
done
