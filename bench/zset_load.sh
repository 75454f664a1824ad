#!/usr/bin/env bash
# Sorted-set load against tools/kvserver with redis-benchmark, beside PING_MBULK in the same
# run: ZADD and ZPOPMIN on random members (-r 100000), then ZRANGEBYSCORE from a random score
# with LIMIT 0 10 over a set of about 100,000 scored members. 50 clients, 4 benchmark threads,
# pipeline depths 16 and 1. Prints one line per test.
#
#   bench/zset_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-1000000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "zset_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "zset_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

# The password is a throwaway one made for this run.
bench() {  # pipeline label args...
  local p="$1" label="$2"
  shift 2
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n "$requests" -c 50 -P "$p" \
    --threads 4 -r 100000 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    sed "s/^/-P $p  ${label:+$label: }/"
}
echo "zset_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The range test reads a set of random scores filled first.
redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n 300000 -c 50 -P 16 -r 100000 -q \
  ZADD zbench __rand_int__ m:__rand_int__ >/dev/null 2>&1
for p in 16 1; do
  bench "$p" "" -t ping_mbulk,zadd,zpopmin
  bench "$p" "" \
    ZRANGEBYSCORE zbench __rand_int__ +inf LIMIT 0 10
done
