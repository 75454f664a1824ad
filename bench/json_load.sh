#!/usr/bin/env bash
# JSON document load against tools/kvserver with redis-benchmark, beside a baseline of plain
# strings in the same run: JSON.SET of a 100-byte document and JSON.GET of it at "$" against
# SET and GET of the same 100 bytes, on random keys (-r 100000), 50 clients, 4 benchmark
# threads, pipeline depth 16. Prints one line per test and the two ratios.
#
#   bench/json_load.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build="${1:-build}"
requests="${2:-1000000}"
server="$build/tools/kvserver/kvserver"
if ! command -v redis-benchmark >/dev/null; then
  echo "json_load: redis-benchmark is not installed (scripts/install-deps)"; exit 0
fi
[ -x "$server" ] || { echo "json_load: $server is not built"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
out=$(mktemp)
"$server" --port "$port" --password "$password" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done

# A 100-byte document; the strings hold the same bytes.
doc='{"id":12345,"name":"benchmark document","tags":["a","b","c"],"score":4.5,"ok":true,"n":null}'
doc="${doc}$(printf '%*s' $((100 - ${#doc})) '' | tr ' ' ' ')"
doc="${doc:0:100}"

# The password is a throwaway one made for this run.
rps() {  # label args... -> requests per second
  redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -n "$requests" -c 50 -P 16 \
    --threads 4 -r 100000 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    tail -1 | awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "requests") print $i }'
}
echo "json_load: $requests requests per test, load average $(cut -d' ' -f1-3 /proc/loadavg)"
set_rps=$(rps SET s:__rand_int__ "$doc")
jset_rps=$(rps JSON.SET j:__rand_int__ '$' "$doc")
get_rps=$(rps GET s:__rand_int__)
jget_rps=$(rps JSON.GET j:__rand_int__ '$')
echo "SET       $set_rps requests per second"
echo "JSON.SET  $jset_rps requests per second"
echo "GET       $get_rps requests per second"
echo "JSON.GET  $jget_rps requests per second"
awk -v a="$jset_rps" -v b="$set_rps" -v c="$jget_rps" -v d="$get_rps" \
  'BEGIN { printf "JSON.SET/SET %.2f (aim >= 0.5)   JSON.GET/GET %.2f (aim >= 0.7)\n", a/b, c/d }'
