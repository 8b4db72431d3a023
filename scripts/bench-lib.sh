# shellcheck shell=bash disable=SC2046
# Shared by the end-to-end benchmarks (scripts/bench-*.sh), sourced, never run: the
# release programs, the cached chains, nodes on free loopback ports in their own
# temporary directories, and clean-up on exit or interrupt.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${VORN_BENCH_BIN:-$ROOT/build/release}
VORND=$BIN/vornd/vornd
VORNBENCH=$BIN/vornbench
# Bumped whenever the generator's output changes, so an old cache is never reused.
CHAIN_VERSION=1
CACHE=${VORN_BENCH_CACHE:-$HOME/.cache/vornd}
RUNS=${RUNS:-3}
# A directory: one more run of each load, not counted, with the measured node under
# perf record -g; its top entries are printed.
PROFILE=${PROFILE:-}
RPCUSER=bench
RPCPASS=bench

for f in "$VORND" "$VORNBENCH"; do
  [ -x "$f" ] || { echo "bench: $f is missing: run make build-release" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nobody listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load_avg() { cut -d' ' -f1 /proc/loadavg; }

# forget_pid PID: a process that has ended, so clean-up leaves it alone.
forget_pid() {
  local keep=() p
  for p in "${BENCH_PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  BENCH_PIDS=("${keep[@]+"${keep[@]}"}")
}

# start_node DIR RPCPORT [vornd options...]: a release node on regtest whose home,
# data and logs are under DIR, its JSON-RPC without TLS on 127.0.0.1:RPCPORT; sets
# NODE_PID. With PERF_NAME set the node runs under perf record, its events off until
# profile_start (perf cannot attach to a running process here).
start_node() {
  local dir=$1 rpcport=$2
  shift 2
  mkdir -p "$dir"
  local wrap=()
  if [ -n "${PERF_NAME:-}" ]; then
    mkdir -p "$PROFILE"
    rm -f "$WORK/perf.ctl" "$WORK/perf.ack"
    mkfifo "$WORK/perf.ctl" "$WORK/perf.ack"
    wrap=(perf record -e cpu-clock -g -D -1 --control "fifo:$WORK/perf.ctl,$WORK/perf.ack"
      -o "$PROFILE/$PERF_NAME.data" --)
  fi
  HOME=$dir "${wrap[@]}" "$VORND" --regtest --regtestnoreset --datadir="$dir/data" \
    --logdir="$dir/logs" --rpcuser=$RPCUSER --rpcpass=$RPCPASS --notls \
    --rpclisten=127.0.0.1:"$rpcport" --nodnsseed "$@" >"$dir/out.log" 2>&1 &
  NODE_PID=$!
  BENCH_PIDS+=("$NODE_PID")
  if [ -n "${PERF_NAME:-}" ]; then
    exec 8>"$WORK/perf.ctl" 9<"$WORK/perf.ack"
  fi
}

# stop_node PID DIR: a clean stop; fails when the node did not exit with 0. A node
# under perf is the perf process's child.
stop_node() {
  local pid=$1 dir=$2 rc=0 target
  target=$(pgrep -P "$pid" -x vornd || echo "$pid")
  kill -TERM "$target" 2>/dev/null || true
  wait "$pid" || rc=$?
  forget_pid "$pid"
  if [ "$rc" -ne 0 ]; then
    echo "bench: the node in $dir exited with $rc; its log ends:" >&2
    tail -20 "$dir/out.log" >&2
    return 1
  fi
}

rpc_opts() { echo "--url=http://127.0.0.1:$1/ --user=$RPCUSER --pass=$RPCPASS"; }

# The value of KEY in "key value" lines on stdin.
field() { awk -v k="$1" '$1 == k { print $2 }'; }

# chain_dir SHAPE: the cached chain of that shape (blocks, pool transactions and the
# data directory of a node that holds it), made once.
chain_dir() {
  local shape=$1 dir="$CACHE/bench-chain-$1-v$CHAIN_VERSION"
  if [ -f "$dir/ready" ]; then
    echo "$dir"
    return
  fi
  local tmp="$dir.tmp.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "bench: generating the $shape chain into $dir (once)" >&2
  "$VORNBENCH" gen "$shape" "$tmp" >&2
  local port
  port=$(free_port)
  start_node "$tmp/node" "$port" --nolisten
  local pid=$NODE_PID
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight 0 $(rpc_opts "$port") --timeout=60 >/dev/null
  # shellcheck disable=SC2046
  "$VORNBENCH" submit "$tmp/blocks.bin" $(rpc_opts "$port") >&2
  stop_node "$pid" "$tmp/node"
  rm -rf "$tmp/node/logs" "$tmp/node/out.log"
  touch "$tmp/ready"
  rm -rf "$dir"
  mv "$tmp" "$dir"
  echo "$dir"
}

# copy_node CHAINDIR DIR: a fresh copy of the cached node's home in DIR.
copy_node() {
  rm -rf "$2"
  mkdir -p "$2"
  cp -a "$1/node/." "$2/"
}

# stats: median, lowest and highest of the numbers on stdin, as "median (low-high)".
stats() {
  python3 -c '
import sys, statistics
v = [float(x) for x in sys.stdin.read().split()]
if not v: print("n/a"); sys.exit()
m = statistics.median(v)
f = (lambda x: f"{x:.2f}") if max(v) < 10 else (lambda x: f"{x:,.0f}")
print(f"{f(m)} ({f(min(v))}-{f(max(v))})")'
}

median() {
  python3 -c 'import sys, statistics; v=[float(x) for x in sys.stdin.read().split()]; print(statistics.median(v) if v else "nan")'
}

# ratio A B: A / B with two decimals.
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# profile_start / profile_stop: the node started with PERF_NAME records between them.
profile_start() {
  echo enable >&8
  read -r -t 10 _ <&9 || true
}
profile_stop() {
  echo disable >&8
  read -r -t 10 _ <&9 || true
}

# profile_report NAME, once the node has stopped: the recording's top entries by
# function (self time), by thread, and the top functions of the three busiest threads.
profile_report() {
  # head closes the pipes early; that is no failure here.
  local -
  set +e +o pipefail
  exec 8>&- 9<&-
  local data="$PROFILE/$1.data" tid
  top() { perf report -i "$data" --no-children --stdio -g none "$@" 2>/dev/null |
    grep -v '^#' | grep -v '^$' | cut -c1-120; }
  {
    echo "profile $1: top functions (self):"
    top --sort sym | head -20 | sed 's/^/  /'
    echo "profile $1: threads:"
    top --sort pid | head -10 | sed 's/^/  /'
    for tid in $(top --sort pid | head -3 | awk '{ split($2, a, ":"); print a[1] }'); do
      echo "profile $1: thread $tid:"
      top --sort sym --percentage relative --tid "$tid" | head -6 | sed 's/^/  /'
    done
  } | tee "$PROFILE/$1.txt"
}
