#!/usr/bin/env bash
# Load on the hash and set kinds against tools/kvserver with redis-benchmark: SADD, HSET and
# SPOP over 100,000 random keys, a custom HINCRBY on random fields, and PING_MBULK in the same
# run as the reference; 50 clients, 4 benchmark threads, pipeline depths 16 and 1. Prints one
# line per test.
#
#   bench/valuekinds_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-1000000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "valuekinds_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "valuekinds_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

bench() {  # pipeline, then redis-benchmark's test selection or custom command
  # The password is a throwaway one made for this run.
  local p="$1"; shift
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n "$requests" -r 100000 \
    -c 50 -P "$p" --threads 4 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    sed "s/^/-P $p  /"
}
echo "valuekinds_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for p in 16 1; do
  bench "$p" -t ping_mbulk,sadd,hset,spop
  bench "$p" HINCRBY myhash:__rand_int__ field:__rand_int__ 1 | sed 's/^\(-P [0-9]* *\)/\1HINCRBY: /'
done
