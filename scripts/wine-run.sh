#!/usr/bin/env bash
# Runs a Windows program under wine for ctest and for the build's test discovery: the emulator
# of the Windows trees (cmake/mingw-w64.cmake).
#
#   scripts/wine-run.sh WINE PROGRAM.exe [ARGS...]
#
# Output and exit status are the program's, with two exceptions.
#
# Wine 8 can die of SIGSEGV in its own process teardown, after the program has ended (seen in
# about one of every few thousand short runs of the 32-bit test programs on a loaded machine,
# once the test framework had printed its complete summary). A fault of the program itself never
# looks like that: wine turns it into an exception, prints "Unhandled page fault ..." and exits
# with the exception's code. So a SIGSEGV after a complete test run without a failed test keeps
# the run's result, with a line that says so; any other SIGSEGV fails as before.
#
# Wine can also fail to create the program's process on a loaded machine: it then prints only
# "Application could not be started, ..." and "ShellExecuteEx failed: ...", and the program has
# not run at all. Such a start is made once more, with a line that says so.
set -uo pipefail
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/hx-wine-run.XXXXXX")
trap 'rm -f "$out"' EXIT
run() {
  "$wine" "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
}
not_started() {
  ((rc != 0)) && grep -q '^ShellExecuteEx failed' "$out" &&
    ! grep -qv -e '^Application could not be started' -e '^ShellExecuteEx failed' -e '^[[:space:]]*$' "$out"
}
run "$@"
if not_started; then
  echo "[wine-run] wine did not start the program (above): starting it once more" >&2
  run "$@"
fi
if ((rc == 128 + 11)) && grep -q '^\[==========\] .* ran\.' "$out" &&
  ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "[wine-run] the test run above was complete when wine crashed in its own teardown (SIGSEGV): its result stands" >&2
  exit 0
fi
exit "$rc"
