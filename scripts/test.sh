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

# The Windows tests under wine: a private wine prefix under the build tree (made at first use,
# reporting Windows 10), and one wineserver kept running from before ctest until after it.
# Without it every test process waits about 3 s for wine to let go of ctest's output pipe. A test
# that fails under wine is run up to twice more before it counts as failed (wine's start-up and
# thread scheduling are not Windows'; a failure that repeats is a failure).
windows_tests() {
  "$ROOT/scripts/build-windows.sh"
  export WINEPREFIX="$WIN_BUILD/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The wine session's windows (the panel's GUI tests) go to the test display; the session takes
  # its display when its wineserver starts. ncurses picks its Windows console driver only without
  # a terminal name.
  if [[ -n ${HX_TEST_DISPLAY:-} ]]; then export DISPLAY="$HX_TEST_DISPLAY"; fi
  unset TERM
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    wineboot --init </dev/null >/dev/null 2>&1
    winecfg /v win10 </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true  # starts wine's own services outside ctest
  local st=0
  ctest --test-dir "$WIN_BUILD" --output-on-failure -j "$JOBS" --timeout 120 --repeat until-pass:3 "$@" ||
    st=$?
  wineserver -k || true
  return "$st"
}

# The NTFS helper listens on its fixed port 42742, which lies in Linux's ephemeral range: a client
# socket of another test may be given it as its local port and hold it while that test runs. Where
# this run may (as root), the port is kept out of the ephemeral range; the setting is added to, not
# replaced, and lasts until the machine restarts.
reserve_port() {
  local file=/proc/sys/net/ipv4/ip_local_reserved_ports current
  current="$(cat "$file" 2>/dev/null)" || return 0
  if [[ ",$current," != *",$1,"* ]]; then
    { echo "${current:+$current,}$1" >"$file"; } 2>/dev/null || true
  fi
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
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "[test] Windows side left out: no mingw-w64 cross-compiler or no wine on this machine"
else
  wst=0
  windows_tests || wst=$?
  if ((status == 0)); then status=$wst; fi
fi
exit "$status"
