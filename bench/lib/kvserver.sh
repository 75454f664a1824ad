# The shell frame of the bench/*_load.sh drivers, sourced by them: starts tools/kvserver on a
# free port of 127.0.0.1 with a throwaway password, stops it when the driver exits, and gives
# the client helpers.
#
#   . "$(dirname "$0")/lib/kvserver.sh"
#   kv_start NAME BUILD_DIR [SERVER ARGS...]   exits 0 when redis-benchmark is missing
#   kv_cli ARGS...                             redis-cli against the server
#   kv_bench REQUESTS PIPELINE LABEL ARGS...   one redis-benchmark line: "-P p  label: N rps"
#   kv_rate REQUESTS PIPELINE ARGS...          the requests per second alone
# kv_start sets kv_port, kv_password and kv_pid.

kv_start() {
  local name="$1" build="$2"
  shift 2
  local server="$build/tools/kvserver/kvserver"
  if ! command -v redis-benchmark >/dev/null; then
    echo "$name: redis-benchmark is not installed (scripts/install-deps)"; exit 0
  fi
  [ -x "$server" ] || { echo "$name: $server is not built"; exit 1; }
  kv_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # The password is a throwaway one made for this run.
  kv_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  kv_out=$(mktemp)
  "$server" --port "$kv_port" --password "$kv_password" "$@" >"$kv_out" 2>/dev/null &
  kv_pid=$!
  trap 'kill $kv_pid 2>/dev/null; wait $kv_pid 2>/dev/null; rm -f "$kv_out"' EXIT
  for _ in $(seq 100); do grep -q ready "$kv_out" && return 0; sleep 0.05; done
  echo "$name: kvserver did not start"; exit 1
}

kv_cli() { redis-cli -h 127.0.0.1 -p "$kv_port" -a "$kv_password" --no-auth-warning "$@"; }

kv_rate() {  # requests pipeline args...
  local n="$1" p="$2"
  shift 2
  redis-benchmark -h 127.0.0.1 -p "$kv_port" -a "$kv_password" -n "$n" -c 50 -P "$p" \
    --threads 4 -q "$@" 2>/dev/null | tr '\r' '\n' | grep "requests per second" |
    tail -1 | sed 's/.*: \([0-9.]*\) requests per second.*/\1/'
}

kv_bench() {  # requests pipeline label args...
  local n="$1" p="$2" label="$3"
  shift 3
  echo "-P $p  ${label:+$label: }$(kv_rate "$n" "$p" "$@") requests per second"
}
