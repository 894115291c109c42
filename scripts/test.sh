#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test with ctest and
# stops the servers this run started, also when a test fails. Servers that already run are
# reused and left running. Then the Windows side (scripts/build-windows.sh) is cross-built and
# its tests run under wine, where this machine has the cross-compiler and wine (HX_WINDOWS=0
# leaves it out). The exit status is the first failing suite's. Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
export HX_BUILD_DIR="$BUILD" HX_WIN_BUILD_DIR="$WIN_BUILD"
JOBS="${HX_TEST_JOBS:-$(nproc)}"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"

source "$ROOT/scripts/suite.sh"

windows_tests() {
  "$ROOT/scripts/build-windows.sh"
  wine_up
  local st=0
  windows_ctest "$@" || st=$?
  wine_down
  return "$st"
}

reserve_port 42742

# `stop` only signals what `start` started from this build tree, so it is always safe to call.
trap '"$ROOT/scripts/servers.sh" stop || true' EXIT
exports="$("$ROOT/scripts/servers.sh" start)"
eval "$exports"

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" "$@") || status=$?

if [[ ${HX_WINDOWS:-1} == 0 ]]; then
  echo "[test] Windows side left out (HX_WINDOWS=0)"
elif ! windows_side_present; then
  echo "[test] Windows side left out: no mingw-w64 cross-compiler or no wine on this machine"
else
  wst=0
  windows_tests || wst=$?
  if ((status == 0)); then status=$wst; fi
fi
exit "$status"
