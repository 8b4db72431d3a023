#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time, several side by side. A target
# X_fuzz built from pkg/X_fuzz.cpp takes its seeds from pkg/testdata/X_fuzz/ when
# that exists. Targets run as many at once as there are cores (FUZZ_JOBS overrides),
# fewer when memory would not hold that many at their limit; each is bounded in time
# (the seconds given; a single input over 120 s fails; a hung target is killed) and in
# memory.
set -uo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
rss_mb=${FUZZ_RSS_MB:-1536}
jobs=${FUZZ_JOBS:-$(nproc)}
avail_mb=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 0)
if [ "$avail_mb" -gt 0 ] && [ $((avail_mb / rss_mb)) -lt "$jobs" ]; then
  jobs=$((avail_mb / rss_mb))
fi
[ "$jobs" -ge 1 ] || jobs=1

mapfile -t sources < <(cd "$root" && git ls-files '*_fuzz.cpp')
[ "${#sources[@]}" -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Runs one target; its result goes to $out/<stem>.status, its log to $out/<stem>.log.
run_one() {
  local src=$1 stem bin work seeds
  stem=$(basename "$src" .cpp)
  bin="$root/build/fuzz/$(dirname "$src")/$stem"
  if [ ! -x "$bin" ]; then
    echo "$stem not built" >"$out/$stem.log"
    echo 1 >"$out/$stem.status"
    return
  fi
  work=$(mktemp -d)
  seeds="$root/$(dirname "$src")/testdata/$stem"
  local dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # libFuzzer stops itself after the time given and reports an input that runs over
  # -timeout as a failure; the outer timeout only catches a target that hangs anyway.
  (cd "$work" && timeout --kill-after=10 $((seconds * 2 + 120)) "$bin" \
    -max_total_time="$seconds" -timeout=120 -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
    -max_len=65536 "${dirs[@]}") \
    >"$out/$stem.log" 2>&1
  echo $? >"$out/$stem.status"
  rm -rf "$work"
}

echo "fuzz: ${#sources[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for src in "${sources[@]}"; do
  run_one "$src" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for src in "${sources[@]}"; do
  stem=$(basename "$src" .cpp)
  if [ "$(cat "$out/$stem.status" 2>/dev/null)" = 0 ]; then
    echo "fuzz: $stem: $(tail -1 "$out/$stem.log")"
  else
    tail -50 "$out/$stem.log" >&2
    echo "fuzz: $stem FAILED" >&2
    status=1
  fi
done
exit $status
