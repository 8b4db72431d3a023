#!/usr/bin/env bash
# The one list of Debian 12 packages the project needs. Installs only what is missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config git
  clang-16 libclang-rt-16-dev   # the fuzz preset: libFuzzer with clang 16
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-grpcio python3-protobuf   # the end-to-end test's gRPC client
  # key-value store
  libleveldb-dev
  # hashes, TLS, X.509, random
  libssl-dev
  # HTTP(S), websockets, JSON, big integers
  libboost1.81-dev libboost-json1.81-dev
  # gRPC and protobuf
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # metrics
  prometheus-cpp-dev
  # HTTP client with proxies
  libcurl4-openssl-dev
  # XML (UPnP)
  libpugixml-dev
  # zlib and gzip
  zlib1g-dev
  # formatting, options, logging, profiling
  libfmt-dev libcli11-dev libspdlog-dev libgoogle-perftools-dev
  # the release node's allocator
  libjemalloc-dev
  # comparison baseline for the signature benchmarks only
  libsecp256k1-dev
)
# With --bench: the load client and static server of the end-to-end benchmarks.
if [ "${1:-}" = "--bench" ]; then PACKAGES+=(wrk nginx-light); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || { echo "install-deps: apt-get update failed" >&2; exit 1; }
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/vorn-install-deps.log 2>&1; then
  # name the package that failed rather than dumping apt's log
  for p in "${missing[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      if ! $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1; then
        echo "install-deps: could not install package '$p' (see /tmp/vorn-install-deps.log)" >&2
        exit 1
      fi
    fi
  done
fi
