#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test with ctest and
# stops the servers this run started, also when a test fails. Servers that already run are
# reused and left running. Then the Windows side (scripts/build-windows.sh) is cross-built and
# its tests run under wine, where this machine has the cross-compiler and wine (HX_WINDOWS=0
# leaves it out; in CI, CI=true, a machine without them fails the run). A failed Windows build
# fails the run, and so does a tree without tests, and so does a narrow file call in the code
# the Windows tree compiles (scripts/check-narrow-calls.sh), and so does a thread_local object
# with a destructor in a Windows program (scripts/check-thread-exit-destructors.sh). The exit
# status is the first failing suite's. Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
export HX_BUILD_DIR="$BUILD" HX_WIN_BUILD_DIR="$WIN_BUILD"
JOBS="${HX_TEST_JOBS:-$(nproc)}"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"

source "$ROOT/scripts/suite.sh"

# Called as `windows_tests "$@" || wst=$?` (the ctest arguments, as for the Linux suite), where
# bash does not stop at a failed command: each step's status is checked here.
windows_tests() {
  if ! "$ROOT/scripts/build-windows.sh"; then
    echo "[test] FAILED: the Windows build (scripts/build-windows.sh) failed; its tests were not run" >&2
    return 1
  fi
  local st=0
  # No narrow file call in what the Windows tree compiles (the check reads its compile records).
  if ! "$ROOT/scripts/check-narrow-calls.sh"; then
    echo "[test] FAILED: scripts/check-narrow-calls.sh found narrow file calls in Windows code" >&2
    st=1
  fi
  # No thread_local object with a destructor in a Windows program (its thread's storage is freed
  # before the destructor runs).
  if ! "$ROOT/scripts/check-thread-exit-destructors.sh"; then
    echo "[test] FAILED: scripts/check-thread-exit-destructors.sh found thread_local objects with destructors in Windows programs" >&2
    st=1
  fi
  wine_up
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
tree_ctest "$BUILD" "$@" || status=$?

wst=0
windows_side_wanted "[test]" || wst=$?
if ((wst == 0)); then
  windows_tests "$@" || wst=$?
elif ((wst == 2)); then
  wst=0  # left out, and said so
fi
if ((status == 0)); then status=$wst; fi
exit "$status"
