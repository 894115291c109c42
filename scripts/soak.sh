#!/usr/bin/env bash
# Runs the test suites again and again under load, to show that they pass every time:
#
#   scripts/soak.sh [--sanitize] [RUNS] [-- CTEST ARGUMENTS]
#
# Builds what is missing, starts the test servers (reusing any that already run), then runs the
# Linux suite RUNS times (default 5) with `ctest -j$(nproc)` while stress-ng keeps half of the
# cores busy, then the Windows suite under wine RUNS times (where this machine has the
# cross-compiler and wine; HX_WINDOWS=0 leaves it out). After each run it prints the failed and
# the skipped tests; the last line is "N passed, M failed", counting runs. Exit status 0 only
# when every run passed. Arguments after `--` go to every ctest run (e.g. `-- -R Certificate`).
# In CI (CI=true, the default here) a machine without the cross-compiler or wine fails, as do a
# failed Windows build and a tree without tests.
#
# --sanitize: the Linux suite runs from a build tree of its own built with
# HX_SANITIZE=address,undefined (build-sanitize/, or $HX_SANITIZE_BUILD_DIR); an address, leak or
# undefined-behaviour report of any process of a run fails that run, even when the test that
# started the process passed (a server or child program ended at its teardown), and undefined
# behaviour ends the process that meets it.
#
# Settings: HX_TEST_JOBS (ctest's -j, default nproc), HX_SOAK_CPUS (stress-ng's CPU workers,
# default half of nproc, 0 for none), CI (default true: a missing test server fails its tests).
# The logs of every run are kept under <build tree>/soak/<start time>/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { echo "usage: scripts/soak.sh [--sanitize] [RUNS] [-- CTEST ARGUMENTS]" >&2; exit 2; }
SANITIZE=0
RUNS=5
CTEST_ARGS=()
while (($#)); do
  case "$1" in
    --sanitize) SANITIZE=1 ;;
    --) shift; CTEST_ARGS=("$@"); break ;;
    '' | *[!0-9]*) usage ;;
    *) RUNS=$1 ;;
  esac
  shift
done
((RUNS > 0)) || usage

if ((SANITIZE)); then
  BUILD="${HX_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
  export HX_SANITIZE=address,undefined
else
  BUILD="${HX_BUILD_DIR:-$ROOT/build}"
fi
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
export HX_BUILD_DIR="$BUILD" HX_WIN_BUILD_DIR="$WIN_BUILD"
export CI="${CI:-true}"
JOBS="${HX_TEST_JOBS:-$(nproc)}"
CPUS="${HX_SOAK_CPUS:-$(($(nproc) / 2))}"
LOGS="$BUILD/soak/$(date -u +%Y%m%dT%H%M%SZ)"
log() { printf '[soak] %s\n' "$*"; }

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"
source "$ROOT/scripts/suite.sh"
WINDOWS=0
wanted=0
windows_side_wanted "[soak]" || wanted=$?
((wanted != 1)) || exit 1
if ((wanted == 0)); then
  "$ROOT/scripts/build-windows.sh" ||
    { log "FAILED: the Windows build (scripts/build-windows.sh) failed"; exit 1; }
  WINDOWS=1
fi
mkdir -p "$LOGS"
reserve_port 42742

load_pid=""
cleanup() {
  if [[ -n $load_pid ]]; then
    kill -TERM "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  "$ROOT/scripts/servers.sh" stop || true
}
trap cleanup EXIT
exports="$("$ROOT/scripts/servers.sh" start)"
eval "$exports"

# The names listed under one of ctest's closing headings ("The following tests FAILED:", "The
# following tests did not run:"), one a line, each with its reason in brackets.
listed_after() {
  awk -v heading="$1" '
    index($0, heading) == 1 { on = 1; next }
    on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print "  " $0; next }
    on { on = 0 }' "$2"
}

passed=0
failed=0
SYMBOLIZER="$(command -v llvm-symbolizer || true)"
# run_suite LABEL N LOG COMMAND...: one run, its summary, and the count.
run_suite() {
  local label=$1 n=$2 out=$3 status=0 reports=""
  shift 3
  local sanitizer_logs="$LOGS/$label-$n.sanitizer"
  if [[ $label == linux && $SANITIZE == 1 ]]; then
    mkdir -p "$sanitizer_logs"
    # Each sanitizer writes each process's report to a file of the run (asan.<pid>,
    # ubsan.<pid>); UndefinedBehaviorSanitizer also ends the process, so that the test that ran
    # it fails too.
    # The symbolizer is named by its full path: tests start programs with a PATH of their own.
    # The libraries' own per-thread and per-process caches, kept until a thread or the process
    # ends, are suppressed by function in scripts/lsan-suppressions.txt; those functions show in
    # an allocation's stack only with the full unwinder (the fast one stops inside a library built
    # without frame pointers), and some only past the 30 frames kept by default (fontconfig
    # recurses that deep below them).
    ASAN_OPTIONS="log_path=$sanitizer_logs/asan:malloc_context_size=128${SYMBOLIZER:+:external_symbolizer_path=$SYMBOLIZER}${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
      LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
      UBSAN_OPTIONS="log_path=$sanitizer_logs/ubsan:halt_on_error=1:print_stacktrace=1${SYMBOLIZER:+:external_symbolizer_path=$SYMBOLIZER}${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
      "$@" >"$out" 2>&1 || status=$?
    # A report is a file that names an error or undefined behaviour; a file of warnings alone is
    # none.
    reports="$(grep -lE 'ERROR: |runtime error:' -r "$sanitizer_logs" | sort || true)"
  else
    "$@" >"$out" 2>&1 || status=$?
  fi
  local total
  total="$(grep -Eo '[0-9]+ tests failed out of [0-9]+|100% tests passed, 0 tests failed out of [0-9]+' "$out" | tail -1 || true)"
  if ((status == 0)) && [[ -z $reports ]]; then
    passed=$((passed + 1))
    log "$label run $n/$RUNS: passed (${total:-no summary}; log $out)"
  else
    failed=$((failed + 1))
    log "$label run $n/$RUNS: FAILED (ctest status $status; ${total:-no summary}; log $out)"
  fi
  local list
  list="$(listed_after "The following tests FAILED:" "$out")"
  [[ -n $list ]] && printf '[soak]   failed:\n%s\n' "$list"
  list="$(listed_after "The following tests did not run:" "$out")"
  [[ -n $list ]] && printf '[soak]   skipped:\n%s\n' "$list"
  if [[ -n $reports ]]; then
    printf '[soak]   sanitizer reports:\n'
    printf '  %s\n' $reports
  fi
  return 0
}

if ((CPUS > 0)); then
  command -v stress-ng >/dev/null || { log "stress-ng is missing (scripts/install-deps.sh)"; exit 1; }
  stress-ng --cpu "$CPUS" --quiet >"$LOGS/stress-ng.log" 2>&1 &
  load_pid=$!
  log "load: stress-ng --cpu $CPUS (pid $load_pid)"
fi

for n in $(seq 1 "$RUNS"); do
  run_suite linux "$n" "$LOGS/linux-$n.log" tree_ctest "$BUILD" "${CTEST_ARGS[@]}"
done

if ((WINDOWS)); then
  wine_up
  for n in $(seq 1 "$RUNS"); do
    run_suite windows "$n" "$LOGS/windows-$n.log" windows_ctest "${CTEST_ARGS[@]}"
  done
  wine_down
else
  windows_side_wanted "[soak]" || true
fi

echo "$passed passed, $failed failed"
((failed == 0))
