#!/usr/bin/env bash
# Runs each built fuzz target for a bounded time. A target X_fuzz built from
# pkg/X_fuzz.cpp takes its seeds from pkg/testdata/X_fuzz/ when that exists.
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for src in $(cd "$root" && git ls-files '*_fuzz.cpp'); do
  stem=$(basename "$src" .cpp)
  bin="$root/build/fuzz/$(dirname "$src")/$stem"
  [ -x "$bin" ] || { echo "fuzz: $stem not built" >&2; status=1; continue; }
  work=$(mktemp -d)
  seeds="$root/$(dirname "$src")/testdata/$stem"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $stem for ${seconds}s"
  if ! (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "${dirs[@]}" >"$work/log" 2>&1); then
    tail -50 "$work/log" >&2
    echo "fuzz: $stem FAILED" >&2
    status=1
  else
    tail -1 "$work/log"
  fi
  rm -rf "$work"
done
exit $status
