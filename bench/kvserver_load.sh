#!/usr/bin/env bash
# Load against tools/kvserver with redis-benchmark: the PING and string command mixes at
# pipeline depths 16 and 1, 50 clients, 4 benchmark threads. Prints one line per test.
#
#   bench/kvserver_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-2000000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "kvserver_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "kvserver_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

run() {  # tests pipeline
  # The password is a throwaway one made for this run.
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -t "$1" -n "$requests" \
    -c 50 -P "$2" --threads 4 -q 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    sed "s/^/-P $2  /"
}
echo "kvserver_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for p in 16 1; do
  run ping_inline,ping_mbulk "$p"
  run set,get,incr,mset "$p"
done
