#!/usr/bin/env bash
# Transaction acceptance (make bench-accept): a release node holding the cached small
# chain takes 60,000 pre-built valid one-input transactions from 16 keep-alive
# JSON-RPC clients; tx/s is held against the all-core verification rate of our own
# ECDSA and Schnorr code measured just before (one verification per transaction).
# RUNS and PROFILE as in bench-lib.sh; CLIENTS sets the client count.
source "$(dirname "$0")/bench-lib.sh"

CLIENTS=${CLIENTS:-16}
chain=$(chain_dir small)
pool=$(field pool <"$chain/chain.txt")

# accept_once TAG: prints sendtx's lines.
accept_once() {
  local dir="$WORK/accept-$1" port
  copy_node "$chain" "$dir"
  port=$(free_port)
  start_node "$dir" "$port" --nolisten --rpcmaxclients=256 --rpcmaxconcurrentreqs=256
  local pid=$NODE_PID
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight "$(field blocks <"$chain/chain.txt")" $(rpc_opts "$port") --timeout=120 >/dev/null
  [ "${PROFILING:-}" = 1 ] && profile_start "$pid" "accept"
  local out
  # shellcheck disable=SC2046
  out=$("$VORNBENCH" sendtx "$chain/pool.bin" --clients="$CLIENTS" $(rpc_opts "$port"))
  [ "${PROFILING:-}" = 1 ] && profile_stop "accept" >&2
  stop_node "$pid" "$dir"
  rm -rf "$dir"
  echo "$out"
}

echo "== acceptance: $pool transactions, $CLIENTS clients"
rates=() verify=() ratios=()
for run in $(seq 1 "$RUNS"); do
  load=$(load_avg)
  v=$("$VORNBENCH" verifyrate | field verify_per_s)
  t=$(accept_once "$run" | field tx_per_s)
  r=$(ratio "$t" "$v")
  echo "run $run (load $load): $t tx/s; verifications/s $v; ratio $r (load after $(load_avg))"
  rates+=("$t") verify+=("$v") ratios+=("$r")
done
[ -n "$PROFILE" ] && PROFILING=1 accept_once profile >/dev/null
echo "acceptance tx/s $(printf '%s\n' "${rates[@]}" | stats); all-core verifications/s $(printf '%s\n' "${verify[@]}" | stats)"
echo "acceptance tx/s ÷ all-core verifications/s = $(printf '%s\n' "${ratios[@]}" | stats)"
