#!/usr/bin/env bash
# Runs one luarun case: tests/NAME.lua with the options in tests/NAME.opts (if any), and
# compares standard output with tests/NAME.out exactly. With tests/NAME.err, the exit status
# must be 1 and standard error must contain every line of that file; otherwise it must be 0.
set -uo pipefail
name="$1"
dir="$(cd "$(dirname "$0")" && pwd)/tests"
luarun="${ZV_BUILD_DIR}/tools/luarun/luarun"
opts=()
if [[ -f "$dir/$name.opts" ]]; then read -r -a opts < "$dir/$name.opts"; fi
out="$(mktemp)"; err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
(cd "$dir" && "$luarun" "${opts[@]}" "$name.lua" >"$out" 2>"$err")
rc=$?
status=0
if ! diff -u "$dir/$name.out" "$out"; then echo "stdout differs"; status=1; fi
if [[ -f "$dir/$name.err" ]]; then
  if [[ $rc -ne 1 ]]; then echo "exit status $rc, want 1"; status=1; fi
  while IFS= read -r line; do
    if ! grep -qF -- "$line" "$err"; then echo "stderr lacks: $line"; cat "$err"; status=1; fi
  done < "$dir/$name.err"
elif [[ $rc -ne 0 ]]; then
  echo "exit status $rc, want 0"; cat "$err"; status=1
fi
exit $status
