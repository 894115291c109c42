#!/usr/bin/env bash
# The control panel's Network Share Scanner and Events API rows under wine, on the programs that
# the Windows build makes (HX-NSS_Maestro.exe, HX-EventsApi.exe). ctest of the Windows tree runs
# it in its wine prefix with its wineserver running:
#
#   win-panel-rows-test.sh BUILD_DIR TEST_PROGRAM
#
# BUILD_DIR is the 64-bit tree that holds the programs, which go into the eventsapi folder of an
# install root here; TEST_PROGRAM the 32-bit test of the rows (panel/e2e/scanner_rows_win32_e2e.cpp),
# which completes that install root and drives the rows' handlers. Its servers, Linux programs started here: a private etcd and a private
# MongoDB-wire server (the messenger publishes and deletes networks in the etcd it is given, and
# reads every site of its MongoDB), and the shared memcached (HX_TEST_MEMCACHED).
#
# Skips (exit 77) when a server is missing; fails then in CI.
set -euo pipefail
build=$(cd "$1" && pwd)
test_program=$2
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/panel-rows-test
last=""
pids=()

say() { printf '[win-panel-rows-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
[[ -n ${HX_TEST_MEMCACHED:-} ]] || skip "HX_TEST_MEMCACHED names no server"
command -v etcd >/dev/null || skip "no etcd program"
[[ -f $root/.tools/congodb/serve.mjs ]] || skip "no MongoDB-wire server (scripts/install-deps.sh)"

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/root/eventsapi"
cp "$build/scanner/maestro/cmd/HX-NSS_Maestro.exe" "$build/messenger/HX-EventsApi.exe" \
  "$work/root/eventsapi/"
private_etcd "$work"
private_mongo "$work"
grpc=$(free_port)
events=$(free_port)
while [[ $events == "$grpc" ]]; do events=$(free_port); done
maestro=$(free_port)
while [[ $maestro == "$grpc" || $maestro == "$events" ]]; do maestro=$(free_port); done
HX_TEST_ROOT=$(win "$work/root") HX_TEST_ETCD=$ep HX_TEST_MONGO=$HX_TEST_MONGO \
  HX_TEST_MAESTRO_PORT=$maestro HX_TEST_EVENTS_PORT=$events HX_TEST_GRPC_PORT=$grpc \
  wine_run "$test_program" </dev/null 2>&1 | tr -d '\r' | tee "$work/test.txt" || true
grep -q '^\[  PASSED  \] 1 test' "$work/test.txt" || fail "the rows' test did not pass"
say "passed"
