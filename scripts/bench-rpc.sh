#!/usr/bin/env bash
# JSON-RPC query throughput (make bench-rpc): getblock <hash> 1 of a 245-transaction
# block (a ~17 KB reply) with 8 clients, and getblockcount with 1, 8 and 64 clients,
# each against nginx serving the node's own reply bytes for the same request, with
# the same client (wrk, keep-alive POSTs) in the same run: the node's JSON-RPC without
# TLS on loopback beside plain HTTP. RUNS and PROFILE as in bench-lib.sh; SECONDS_EACH
# sets the length of each load.
# shellcheck source=scripts/bench-lib.sh disable=SC2046
source "$(dirname "$0")/bench-lib.sh"

SECONDS_EACH=${SECONDS_EACH:-5}
for p in wrk nginx; do
  command -v "$p" >/dev/null || { echo "bench: $p is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
done

chain=$(chain_dir small)
dir="$WORK/node"
# start_rpc_node: a node holding the chain; sets pid and port.
start_rpc_node() {
  copy_node "$chain" "$dir"
  port=$(free_port)
  start_node "$dir" "$port" --nolisten --rpcmaxclients=256 --rpcmaxconcurrentreqs=256
  pid=$NODE_PID
  # shellcheck disable=SC2046
  "$VORNBENCH" waitheight "$(field blocks <"$chain/chain.txt")" $(rpc_opts "$port") --timeout=120 >/dev/null
}
start_rpc_node

# The static side serves, for any request, the node's reply to it.
www="$WORK/www"
mkdir -p "$www" "$WORK/nginx"
hash=$("$VORNBENCH" timecall getblockhash '[1000]' $(rpc_opts "$port") --out="$WORK/hash.json" >/dev/null &&
  python3 -c "import json; print(json.load(open('$WORK/hash.json'))['result'])")
# shellcheck disable=SC2046
"$VORNBENCH" timecall getblock "[\"$hash\",1]" $(rpc_opts "$port") --out="$www/getblock" >/dev/null
# shellcheck disable=SC2046
"$VORNBENCH" timecall getblockcount '[]' $(rpc_opts "$port") --out="$www/getblockcount" >/dev/null
nport=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
user root;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    # A POST to a static file is refused by default; the same bytes are the answer.
    location / { error_page 405 =200 \$uri; }
  }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' >"$WORK/nginx/out.log" 2>&1 &
nginxpid=$!
BENCH_PIDS+=("$nginxpid")
sleep 0.5

auth=$(printf '%s:%s' "$RPCUSER" "$RPCPASS" | base64)
# wrk_script NAME BODY: a Lua script for wrk that POSTs BODY to /NAME.
wrk_script() {
  cat >"$WORK/$1.lua" <<EOF
wrk.method = "POST"
wrk.path = "/$1"
wrk.body = '$2'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Basic $auth"
EOF
}
wrk_script getblock "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"getblock\",\"params\":[\"$hash\",1]}"
wrk_script getblockcount '{"jsonrpc":"1.0","id":1,"method":"getblockcount","params":[]}'

# load NAME CLIENTS PORT: requests per second; fails on any non-2xx reply or error.
load() {
  local threads=$2
  [ "$threads" -gt 8 ] && threads=8
  local out
  out=$(wrk -t"$threads" -c"$2" -d"${SECONDS_EACH}s" -s "$WORK/$1.lua" "http://127.0.0.1:$3/$1")
  if echo "$out" | grep -q -e 'Non-2xx' -e 'Socket errors'; then
    echo "bench: wrk against port $3 saw errors:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "== JSON-RPC against nginx serving the same bytes ($(wc -c <"$www/getblock") byte getblock reply)"
declare -A node_rps static_rps ratio_of
cases=("getblock 8" "getblockcount 1" "getblockcount 8" "getblockcount 64")
for run in $(seq 1 "$RUNS"); do
  for c in "${cases[@]}"; do
    set -- $c
    l=$(load_avg)
    n=$(load "$1" "$2" "$port")
    s=$(load "$1" "$2" "$nport")
    r=$(ratio "$n" "$s")
    echo "run $run (load $l): $1, $2 clients: node $n req/s, nginx $s req/s, ratio $r"
    node_rps[$c]+="$n " static_rps[$c]+="$s " ratio_of[$c]+="$r "
  done
done
stop_node "$pid" "$dir"
if [ -n "$PROFILE" ]; then
  for c in "${cases[@]}"; do
    set -- $c
    PERF_NAME="rpc-$1-$2" start_rpc_node
    profile_start
    load "$1" "$2" "$port" >/dev/null
    profile_stop
    stop_node "$pid" "$dir"
    profile_report "rpc-$1-$2" >&2
  done
fi
for c in "${cases[@]}"; do
  set -- $c
  echo "$1, $2 clients: node req/s $(echo "${node_rps[$c]}" | stats), nginx $(echo "${static_rps[$c]}" | stats), node ÷ nginx = $(echo "${ratio_of[$c]}" | stats)"
done
