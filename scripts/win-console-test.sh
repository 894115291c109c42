#!/usr/bin/env bash
# Runs one test of a Windows test program under wine on a terminal (a pseudo terminal made by
# script(1)), where wine gives the program a console: under ctest its output goes to pipes and
# it has none. The test must run and pass; skipped is no pass. ctest of the Windows tree runs it
# (in scripts/test.sh's wine prefix):
#
#   win-console-test.sh BUILD_DIR PROGRAM.exe GTEST_FILTER
set -euo pipefail
build=$(cd "$1" && pwd)
program=$2 filter=$3
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset TERM_PROGRAM
top=$(mktemp -d "$build/console-test.XXXXXX")
trap 'rm -rf "$top"' EXIT
result=$(winepath -w "$top/result.json" 2>/dev/null | tr -d '\r')
[[ -n $result ]] || { echo "[win-console-test] FAILED: no Windows path for $top" >&2; exit 1; }
# The console writes through the terminal with its own cursor sequences: the result is read from
# the test's JSON report, not from the terminal.
rc=0
TERM=xterm script -qec "wine '$program' '--gtest_filter=$filter' '--gtest_output=json:$result'" \
  /dev/null </dev/null >"$top/terminal.txt" 2>&1 || rc=$?
if [[ ! -s $top/result.json ]]; then
  cat "$top/terminal.txt"
  echo "[win-console-test] FAILED: $filter left no report (exit status $rc)" >&2
  exit 1
fi
cat "$top/result.json"
python3 - "$top/result.json" "$filter" <<'PY'
import json, sys
report = json.load(open(sys.argv[1], encoding='utf-8'))
cases = [c for s in report.get('testsuites', []) for c in s.get('testsuite', [])]
ok = len(cases) == 1 and cases[0].get('result') == 'COMPLETED' and not cases[0].get('failures')
if not ok:
    sys.exit(f'[win-console-test] FAILED: {sys.argv[2]} did not run and pass on the terminal')
PY
((rc == 0)) || { echo "[win-console-test] FAILED: exit status $rc" >&2; exit 1; }
