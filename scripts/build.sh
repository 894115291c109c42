#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $HX_BUILD_DIR). Extra arguments go to
# the build tool, e.g. `scripts/build.sh networker`. A whole build also builds the fuzz targets
# (with clang, in a tree of their own) where clang 16 is present, so that the fuzz test's time
# goes to fuzzing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
JOBS="${HX_JOBS:-$(nproc)}"
# gRPC with our mends, from its cache (built there the first time), seen by the tree through a
# link of its own: the tree's include paths stay the same when a mend changes the prefix, so
# that ccache (whose base folder holds the tree) still knows the objects built against it.
built=$(HX_JOBS="$JOBS" "$ROOT/scripts/build-grpc.sh")
mkdir -p "$BUILD"
ln -sfn "$built" "$BUILD/grpc-prefix"
GRPC_PREFIX=$BUILD/grpc-prefix
if [[ ! -f "$BUILD/build.ninja" ]] ||
   ! grep -qx "HX_GRPC_PREFIX:PATH=$GRPC_PREFIX" "$BUILD/CMakeCache.txt"; then
  cmake -UgRPC_DIR -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${HX_BUILD_TYPE:-RelWithDebInfo}" \
    -DHX_GRPC_PREFIX="$GRPC_PREFIX" ${HX_SANITIZE:+-DHX_SANITIZE=$HX_SANITIZE}
fi
cmake --build "$BUILD" -j "$JOBS" ${1:+--target "$@"}
if (($# == 0)) && command -v clang++-16 >/dev/null; then
  HX_JOBS="$JOBS" "$ROOT/fuzz/run_fuzzers.sh" --build-only "$BUILD/fuzz/work"
fi
