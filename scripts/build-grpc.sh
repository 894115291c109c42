#!/usr/bin/env bash
# Builds the gRPC the Linux side links: gRPC 1.51.1 from Debian's source package with our mends
# (scripts/grpc-mends/, the same patch files the Windows build applies), static, over Debian's
# own abseil, protobuf, re2, c-ares, OpenSSL and zlib, into a prefix outside the clone. Prints
# the prefix. The code generator stays Debian's native grpc_cpp_plugin (the same version).
#
# The prefix is $HX_GRPC_CACHE/grpc-<hash> (default ~/.cache/harbex-grpc), where the hash
# covers the recipe below, the mends and the versions of the Debian packages it builds on; it is
# built under a lock (parallel runs wait for one build) when missing, and reused otherwise.
# Prefixes not used for a week are removed (several clones may use different mends at once).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${HX_JOBS:-$(nproc)}"
CACHE="${HX_GRPC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/harbex-grpc}"
# shellcheck source=scripts/debian-source.sh
source "$ROOT/scripts/debian-source.sh"
log() { printf '[build-grpc] %s\n' "$*" >&2; }

# gRPC's CMake build compiles its code generators' support library whatever the options, which
# needs libprotoc-dev's headers.
DEPS=(libabsl-dev libprotobuf-dev libprotoc-dev libre2-dev libc-ares-dev libssl-dev zlib1g-dev)

lib_grpc_linux() {
  local work=$1 prefix=$2 launcher=()
  lib_sources "$work"
  lib_grpc_source "$work"
  # The work folder is always the same one and ccache sees paths below it as relative, so that
  # a build after a mend changed compiles again only what the mend touched.
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
                                           -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$work
  cmake -S "$(echo "$work"/src/grpc-1.51.*/)" -B "$work/b-grpc" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CXX_STANDARD=17 \
    "${launcher[@]}" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF \
    -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
    -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_PROTOBUF_PACKAGE_TYPE=MODULE \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    >"$work/build.log" 2>&1 &&
  cmake --build "$work/b-grpc" -j"$JOBS" >>"$work/build.log" 2>&1 &&
  cmake --install "$work/b-grpc" >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; return 1; }
}

hash=$({ declare -f lib_sources fetch_source lib_grpc_source lib_grpc_linux; cat "${HX_GRPC_MENDS[@]}"
         dpkg-query -W -f '${Package} ${Version}\n' "${DEPS[@]}"; } | sha256sum | cut -c1-16)
prefix="$CACHE/grpc-$hash"
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
if [[ ! -f "$prefix/.complete" ]]; then
  log "building gRPC with our mends into $prefix (jobs: $JOBS)"
  t0=$SECONDS
  work="$CACHE/work"
  rm -rf "$prefix" "$work"
  lib_grpc_linux "$work" "$prefix"
  rm -rf "$work"
  touch "$prefix/.complete"
  log "gRPC built in $((SECONDS - t0)) s"
fi
touch "$prefix"
find "$CACHE" -mindepth 1 -maxdepth 1 -name 'grpc-*' ! -name "grpc-$hash" -mtime +7 \
  -exec rm -rf {} +
flock -u 9
echo "$prefix"
