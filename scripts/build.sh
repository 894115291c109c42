#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $HX_BUILD_DIR). Extra arguments go to
# the build tool, e.g. `scripts/build.sh networker`. A whole build also builds the fuzz targets
# (with clang, in a tree of their own) where clang 16 is present, so that the fuzz test's time
# goes to fuzzing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
JOBS="${HX_JOBS:-$(nproc)}"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${HX_BUILD_TYPE:-RelWithDebInfo}" \
    ${HX_SANITIZE:+-DHX_SANITIZE=$HX_SANITIZE}
fi
cmake --build "$BUILD" -j "$JOBS" ${1:+--target "$@"}
if (($# == 0)) && command -v clang++-16 >/dev/null; then
  HX_JOBS="$JOBS" "$ROOT/fuzz/run_fuzzers.sh" --build-only "$BUILD/fuzz/work"
fi
