#!/usr/bin/env bash
# getblocktemplate with 20,000 pool transactions (make bench-gbt): a release node
# holding the cached small chain mines one block at the present time (a template
# needs a current chain), takes 20,000 transactions into its pool, and the first
# getblocktemplate after that, which must build the template anew, is timed; the
# second, answered from the kept template, is shown beside it. RUNS and PROFILE as in
# bench-lib.sh; POOLTXS sets the pool size.
source "$(dirname "$0")/bench-lib.sh"

POOLTXS=${POOLTXS:-20000}
chain=$(chain_dir small)
addr=$(field miningaddr <"$chain/chain.txt")

# gbt_once TAG: sets GBT_OUT to "first S", "second S" and "txs N" lines. Run in this
# shell, never in a subshell, so that clean-up knows its node.
gbt_once() {
  local dir="$WORK/gbt-$1" port
  copy_node "$chain" "$dir"
  port=$(free_port)
  local perfname=
  [ "${PROFILING:-}" = 1 ] && perfname=gbt
  PERF_NAME=$perfname start_node "$dir" "$port" --nolisten --miningaddr="$addr" --rpcmaxclients=64
  local pid=$NODE_PID
  local blocks
  blocks=$(field blocks <"$chain/chain.txt")
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight "$blocks" $(rpc_opts "$port") --timeout=120 >/dev/null
  # shellcheck disable=SC2046
  "$VORNBENCH" timecall generate '[1]' $(rpc_opts "$port") >/dev/null
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight $((blocks + 1)) $(rpc_opts "$port") --timeout=120 >/dev/null
  # shellcheck disable=SC2046
  "$VORNBENCH" sendtx "$chain/pool.bin" --count="$POOLTXS" --clients=16 $(rpc_opts "$port") >/dev/null
  [ -n "$perfname" ] && profile_start
  local first second
  # shellcheck disable=SC2046
  first=$("$VORNBENCH" timecall getblocktemplate $(rpc_opts "$port") --out="$dir/gbt.json" | field seconds)
  [ -n "$perfname" ] && profile_stop
  # shellcheck disable=SC2046
  second=$("$VORNBENCH" timecall getblocktemplate $(rpc_opts "$port") | field seconds)
  local ntx
  ntx=$(python3 -c "import json,sys; print(len(json.load(open('$dir/gbt.json'))['result']['transactions']))")
  stop_node "$pid" "$dir"
  [ -n "$perfname" ] && profile_report "$perfname" >&2
  rm -rf "$dir"
  GBT_OUT=$(printf 'first %s\nsecond %s\ntxs %s\n' "$first" "$second" "$ntx")
}

echo "== getblocktemplate with $POOLTXS pool transactions"
firsts=()
for run in $(seq 1 "$RUNS"); do
  load=$(load_avg)
  gbt_once "$run"
  out=$GBT_OUT
  f=$(echo "$out" | field first)
  echo "run $run (load $load): built anew ${f}s; kept $(echo "$out" | field second)s; $(echo "$out" | field txs) transactions in the template (load after $(load_avg))"
  firsts+=("$f")
done
if [ -n "$PROFILE" ]; then PROFILING=1 gbt_once profile; fi
echo "getblocktemplate built anew, seconds = $(printf '%s\n' "${firsts[@]}" | python3 -c '
import sys, statistics
v = [float(x) for x in sys.stdin.read().split()]
print(f"{statistics.median(v):.3f} ({min(v):.3f}-{max(v):.3f})")')"
