#!/usr/bin/env bash
# The end-to-end sync benchmark (make bench-sync): a second release node syncs a
# cached regtest chain over loopback from a first one that holds it, with and without
# --txindex --addrindex; each run is held against the all-core verification rate of
# our own ECDSA and Schnorr code, measured just before it on the same machine.
# Small blocks first (1,121 blocks, 249,093 transactions), then big ones (about 100
# blocks of 5,000). SHAPES="small" runs one chain; RUNS and PROFILE as in bench-lib.sh.
source "$(dirname "$0")/bench-lib.sh"

SHAPES=${SHAPES:-small big}
# INDEXES=0 leaves out the runs with --txindex --addrindex.
INDEXES=${INDEXES:-1}

# sync_once CHAINDIR TAG [options of the syncing node]: sets SYNC_SECONDS. Run in this
# shell, never in a subshell, so that clean-up knows its nodes.
sync_once() {
  local chain=$1 tag=$2
  shift 2
  local blocks
  blocks=$(field blocks <"$chain/chain.txt")
  local src="$WORK/src-$tag" dst="$WORK/dst-$tag"
  copy_node "$chain" "$src"
  rm -rf "$dst"
  local p2p srcrpc dstrpc
  p2p=$(free_port)
  srcrpc=$(free_port)
  dstrpc=$(free_port)
  start_node "$src" "$srcrpc" --listen=127.0.0.1:"$p2p" --whitelist=127.0.0.0/8
  local srcpid=$NODE_PID
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight "$blocks" $(rpc_opts "$srcrpc") --timeout=120 >/dev/null
  local perfname=
  [ "${PROFILING:-}" = 1 ] && perfname="sync-$tag"
  PERF_NAME=$perfname start_node "$dst" "$dstrpc" --connect=127.0.0.1:"$p2p" --nolisten "$@"
  local dstpid=$NODE_PID
  [ -n "$perfname" ] && profile_start
  local out
  # shellcheck disable=SC2046
  out=$("$VORNBENCH" waitheight "$blocks" $(rpc_opts "$dstrpc") --timeout=1800)
  [ -n "$perfname" ] && profile_stop
  stop_node "$dstpid" "$dst"
  [ -n "$perfname" ] && profile_report "$perfname" >&2
  stop_node "$srcpid" "$src"
  rm -rf "$src" "$dst"
  SYNC_SECONDS=$(echo "$out" | field seconds)
}

summary=()
for shape in $SHAPES; do
  chain=$(chain_dir "$shape")
  inputs=$(field inputs <"$chain/chain.txt")
  blocks=$(field blocks <"$chain/chain.txt")
  echo "== $shape chain: $blocks blocks, $inputs spending inputs ($(field schnorr <"$chain/chain.txt") Schnorr)"
  plain=() idx=() verify=() ratios=() idxratios=()
  for run in $(seq 1 "$RUNS"); do
    load=$(load_avg)
    v=$("$VORNBENCH" verifyrate | field verify_per_s)
    sync_once "$chain" "$shape-$run"
    s=$SYNC_SECONDS
    si=$s
    if [ "$INDEXES" != 0 ]; then
      sync_once "$chain" "$shape-$run-idx" --txindex --addrindex
      si=$SYNC_SECONDS
    fi
    ips=$(python3 -c "print(round($inputs / $s))")
    ipsi=$(python3 -c "print(round($inputs / $si))")
    r=$(ratio "$ips" "$v")
    ri=$(ratio "$ipsi" "$ips")
    echo "run $run (load $load): sync ${s}s = $ips inputs/s; with indexes ${si}s = $ipsi inputs/s ($ri of without); verifications/s $v; ratio $r (load after $(load_avg))"
    plain+=("$ips") idx+=("$ipsi") verify+=("$v") ratios+=("$r") idxratios+=("$ri")
  done
  echo "$shape: sync inputs/s $(printf '%s\n' "${plain[@]}" | stats); with --txindex --addrindex $(printf '%s\n' "${idx[@]}" | stats)"
  echo "$shape: all-core verifications/s $(printf '%s\n' "${verify[@]}" | stats)"
  echo "$shape: with indexes ÷ without $(printf '%s\n' "${idxratios[@]}" | stats)"
  if [ -n "$PROFILE" ]; then
    PROFILING=1 sync_once "$chain" "$shape-profile"
    [ "$INDEXES" != 0 ] && PROFILING=1 sync_once "$chain" "$shape-profile-idx" --txindex --addrindex
  fi
  echo "$shape: sync inputs/s ÷ all-core verifications/s $(printf '%s\n' "${ratios[@]}" | stats)"
  [ "${#ratios[@]}" -gt 0 ] || continue
  med=$(printf '%s\n' "${ratios[@]}" | median)
  summary+=("$(python3 -c "print(f'sync inputs/s ÷ all-core verifications/s = {$med:.2f}')")")
done
# One line per chain, small blocks first.
for line in "${summary[@]}"; do echo "$line"; done
