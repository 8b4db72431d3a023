#!/usr/bin/env bash
# Transaction acceptance (make bench-accept): a release node holding the cached small
# chain takes 60,000 pre-built valid one-input transactions from 16 keep-alive
# JSON-RPC clients; tx/s is held against the all-core verification rate of our own
# ECDSA and Schnorr code measured just before (one verification per transaction).
# The transport's ceiling is measured on the same node after each run: the same
# requests refused at once as already held, and getblockcount.
# RUNS and PROFILE as in bench-lib.sh; CLIENTS sets the client count.
source "$(dirname "$0")/bench-lib.sh"

CLIENTS=${CLIENTS:-16}
chain=$(chain_dir small)
pool=$(field pool <"$chain/chain.txt")

# accept_once TAG: sets ACCEPT_OUT to sendtx's lines. Run in this shell, never in a
# subshell, so that clean-up knows its node.
accept_once() {
  local dir="$WORK/accept-$1" port
  copy_node "$chain" "$dir"
  port=$(free_port)
  local perfname=
  [ "${PROFILING:-}" = 1 ] && perfname=accept
  PERF_NAME=$perfname start_node "$dir" "$port" --nolisten --rpcmaxclients=256 \
    --rpcmaxconcurrentreqs=256
  local pid=$NODE_PID
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight "$(field blocks <"$chain/chain.txt")" $(rpc_opts "$port") --timeout=120 >/dev/null
  [ -n "$perfname" ] && profile_start
  local out
  # shellcheck disable=SC2046
  out=$("$VORNBENCH" sendtx "$chain/pool.bin" --clients="$CLIENTS" $(rpc_opts "$port"))
  [ -n "$perfname" ] && profile_stop
  # The transport's ceiling, same clients, same node: the same requests again, each
  # refused at once as already held, and as many getblockcount calls.
  if [ -z "$perfname" ]; then
    local known count
    # shellcheck disable=SC2046
    known=$("$VORNBENCH" sendtx "$chain/pool.bin" --clients="$CLIENTS" --expect=refused $(rpc_opts "$port"))
    # shellcheck disable=SC2046
    count=$("$VORNBENCH" sendtx "$chain/pool.bin" --clients="$CLIENTS" --method=getblockcount $(rpc_opts "$port"))
    out+=$'\n'"known_per_s $(echo "$known" | field tx_per_s)"$'\n'"count_per_s $(echo "$count" | field tx_per_s)"
  fi
  stop_node "$pid" "$dir"
  [ -n "$perfname" ] && profile_report "$perfname" >&2
  rm -rf "$dir"
  ACCEPT_OUT=$out
}

echo "== acceptance: $pool transactions, $CLIENTS clients"
rates=() verify=() ratios=() known=() counts=()
for run in $(seq 1 "$RUNS"); do
  load=$(load_avg)
  v=$("$VORNBENCH" verifyrate | field verify_per_s)
  accept_once "$run"
  t=$(echo "$ACCEPT_OUT" | field tx_per_s)
  r=$(ratio "$t" "$v")
  k=$(echo "$ACCEPT_OUT" | field known_per_s)
  c=$(echo "$ACCEPT_OUT" | field count_per_s)
  echo "run $run (load $load): $t tx/s; verifications/s $v; ratio $r; ceiling: already held $k/s, getblockcount $c/s (load after $(load_avg))"
  rates+=("$t") verify+=("$v") ratios+=("$r") known+=("$k") counts+=("$c")
done
if [ -n "$PROFILE" ]; then PROFILING=1 accept_once profile; fi
echo "acceptance tx/s $(printf '%s\n' "${rates[@]}" | stats); all-core verifications/s $(printf '%s\n' "${verify[@]}" | stats)"
echo "transport ceiling, $CLIENTS clients: sendrawtransaction of a transaction already held $(printf '%s\n' "${known[@]}" | stats)/s; getblockcount $(printf '%s\n' "${counts[@]}" | stats)/s"
echo "acceptance tx/s ÷ all-core verifications/s = $(printf '%s\n' "${ratios[@]}" | stats)"
