#!/usr/bin/env bash
# `make run`: the release node on the regression test network with JSON-RPC on, and one
# line telling how to reach it with vornctl. Its credentials are made on the first start
# and kept in two files of mode 0600, one for the node and one for vornctl; they are
# never printed. The chain is kept between runs (--regtestnoreset).
set -euo pipefail

build=${1:-build/release}
# Both programs find ~ in the user database, not in $HOME.
home=$(getent passwd "$(id -u)" | cut -d: -f6 || true)
home=${home:-$HOME}
nodeconf=$home/.vornd/regtest.conf
ctlconf=$home/.vornctl/regtest.conf
rpcport=18334 # the node's JSON-RPC port on regtest

umask 077
mkdir -p "$home/.vornd" "$home/.vornctl"

# Writes standard input to a new file; one that exists already is left as it is.
create() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  ln "$tmp" "$1" 2>/dev/null || true
  rm -f "$tmp"
}

secret() { head -c 20 /dev/urandom | base64 -w0; }

fresh=0
if [ ! -e "$nodeconf" ]; then
  printf '[Application Options]\nrpcuser=%s\nrpcpass=%s\n' "$(secret)" "$(secret)" | create "$nodeconf"
  fresh=1
fi
# The first active line of the setting.
setting() { awk -v k="$1" '$0 ~ "^[[:space:]]*" k "=" { sub("^[[:space:]]*" k "=", ""); print; exit }' "$nodeconf"; }
user=$(setting rpcuser)
pass=$(setting rpcpass)
if [ -z "$user" ] || [ -z "$pass" ]; then
  echo "run-regtest: $nodeconf has no rpcuser or rpcpass line; remove it to have new credentials made" >&2
  exit 1
fi
# The client's file follows the node's: new node credentials void the old ones.
[ "$fresh" -eq 1 ] && rm -f "$ctlconf"
if [ ! -e "$ctlconf" ]; then
  printf 'rpcuser=%s\nrpcpass=%s\nrpcserver=127.0.0.1:%s\n' "$user" "$pass" "$rpcport" | create "$ctlconf"
fi

echo "Reach this node with: $build/vornctl -C $ctlconf getblockcount"
exec "$build/vornd/vornd" --regtest --regtestnoreset --configfile="$nodeconf"
