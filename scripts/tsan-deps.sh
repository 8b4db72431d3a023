#!/usr/bin/env bash
# abseil, gRPC and LevelDB built with ThreadSanitizer from Debian's own source packages,
# for `make tsan`. Debian ships them uninstrumented: TSan cannot see their locks and
# atomics, and reports their lock-free readers as races. Prints the install prefix.
set -euo pipefail

PREFIX=${VORN_TSAN_DEPS:-$HOME/.cache/vornd/tsan-deps}
need=()
[ -f "$PREFIX/lib/cmake/grpc/gRPCConfig.cmake" ] || need+=(abseil grpc)
[ -f "$PREFIX/lib/libleveldb.so" ] || need+=(leveldb)
if [ ${#need[@]} -eq 0 ]; then echo "$PREFIX"; exit 0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# The sources come from the same Debian suite as the binary packages.
if ! apt-get source --print-uris grpc >/dev/null 2>&1; then
  list=/etc/apt/sources.list.d/vornd-deb-src.sources
  echo "tsan-deps: enabling Debian's source packages in $list" >&2
  $SUDO tee "$list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  dpkg-dev libprotoc-dev libre2-dev libc-ares-dev libabsl-dev libsnappy-dev >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vornd-tsan-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# apt-get source checks the packages against the archive's signed index.
apt-get source -qq "${need[@]}" >/dev/null 2>&1 ||
  { echo "tsan-deps: apt-get source failed" >&2; exit 1; }

flags="-fsanitize=thread -O1 -g1 -fno-omit-frame-pointer"
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_STANDARD=17 -DBUILD_SHARED_LIBS=ON
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$PREFIX"
        -DCMAKE_INSTALL_RPATH="$PREFIX/lib" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
        -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
echo "tsan-deps: building ${need[*]} with ThreadSanitizer into $PREFIX" >&2
build() {  # source package, options...
  local dir; dir=$(ls -d "$1"-*/ | head -1)
  cmake -S "$dir" -B "b-$1" "${common[@]}" "${@:2}" >/dev/null
  cmake --build "b-$1" -j"${JOBS:-$(nproc)}" >/dev/null
  cmake --install "b-$1" >/dev/null
}
for pkg in "${need[@]}"; do
  case $pkg in
    # Snappy is found as in Debian's build, so the store's files are compressed alike.
    leveldb) build leveldb -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF ;;
    # Installed before gRPC is configured, which finds it in the prefix.
    abseil) build abseil -DBUILD_TESTING=OFF ;;
    # Debian's options, so the libraries keep the ABI of the headers the packages install.
    grpc) build grpc -DgRPC_BUILD_TESTS=OFF \
      -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
      -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
      -DgRPC_BENCHMARK_PROVIDER=none -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF \
      -DgRPC_BUILD_GRPC_CPP_PLUGIN=ON -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
      -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
      -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
      -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF -DgRPC_INSTALL_LIBDIR=lib \
      -DgRPC_INSTALL_CMAKEDIR=lib/cmake/grpc -Dabsl_DIR="$PREFIX/lib/cmake/absl" ;;
  esac
done
echo "$PREFIX"
