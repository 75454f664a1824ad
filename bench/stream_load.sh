#!/usr/bin/env bash
# Stream load against tools/kvserver with redis-benchmark custom commands, beside PING_MBULK in
# the same run: XADD to one stream and to many, and XREADGROUP ">" (NOACK, so that the
# consumers' pending lists stay empty) from a stream preloaded with as many entries as
# requests. 50 clients, 4 benchmark threads, pipeline depths 16 and 1. One line per test.
#
#   bench/stream_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-500000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "stream_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "stream_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

cli() { redis-cli -h 127.0.0.1 -p "$port" -a "$password" --no-auth-warning "$@"; }
bench() {  # pipeline, then the benchmark's own arguments
  local p="$1"; shift
  # The password is a throwaway one made for this run.
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n "$requests" -c 50 -P "$p" \
    --threads 4 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" | sed "s/^/-P $p  /"
}
echo "stream_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for p in 16 1; do
  cli DEL bench:one bench:q >/dev/null 2>&1 || true
  bench "$p" -t ping_mbulk
  bench "$p" XADD bench:one '*' field value
  bench "$p" -r 100000 XADD bench:s:__rand_int__ '*' field value
  cli XGROUP CREATE bench:q g '$' MKSTREAM >/dev/null
  bench "$p" XADD bench:q '*' field value >/dev/null
  bench "$p" XREADGROUP GROUP g c COUNT 1 NOACK STREAMS bench:q '>'
done
