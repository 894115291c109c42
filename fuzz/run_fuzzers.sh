#!/usr/bin/env bash
# Builds every fuzz target of the tree (fuzz/standalone: clang, libFuzzer, ASan, UBSan) and runs
# each from its kept corpus, HX_FUZZ_LANES (default 4) at a time, so that the build and all runs
# together stay within a wall-time budget: what the build leaves of it is shared out evenly
# between the targets of each lane. A finding (crash, sanitizer report, hang, memory beyond the
# limits) fails the run; its input is left in <work>/artifacts/<target>/, to be mended and then
# added to the target's kept corpus, which the unit tests replay.
# Each target's inputs are up to the length its line in fuzz_targets.txt gives (the fourth field;
# HX_FUZZ_MAX_LEN, default 65536, without one), long enough to reach its reader's bounds.
# Usage: run_fuzzers.sh [--build-only] <work folder> [budget in seconds, default 240]
# --build-only builds the targets and runs none (scripts/build.sh does so, so that a fresh tree's
# build does not eat the test's budget).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_ONLY=0
if [[ ${1:-} == --build-only ]]; then BUILD_ONLY=1; shift; fi
WORK="${1:?work folder}"
BUDGET="${2:-240}"
CLANGXX="${CLANGXX:-$(command -v clang++-16 || true)}"
if [[ -z "$CLANGXX" ]]; then
  echo "clang++-16 not found: fuzzing skipped"
  exit 0
fi
started=$(date +%s)
mkdir -p "$WORK"
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The build's output goes to a log; a failed build shows its end and fails.
if ! { cmake -S "$HERE/standalone" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_COMPILER="$CLANGXX" "${LAUNCHER[@]}" &&
       cmake --build "$WORK/build" -j"${HX_JOBS:-4}"; } >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log"
  echo "the fuzz targets did not build: see $WORK/build.log" >&2
  exit 1
fi
((BUILD_ONLY)) && exit 0

mapfile -t targets <"$WORK/build/fuzz_targets.txt"
count=${#targets[@]}
lanes=${HX_FUZZ_LANES:-4}
if ((lanes > count)); then lanes=$count; fi
per_lane=$(((count + lanes - 1) / lanes))
left=$((BUDGET - ($(date +%s) - started)))
# Each run takes about two seconds beyond its own time (start, the kept corpus, the end).
per_target=$(((left - 2 * per_lane) / per_lane))
if ((per_target < 5)); then per_target=5; fi
echo "== $count targets in $lanes lanes, ${per_target}s each (build took $(($(date +%s) - started))s)"

# One target's run; its outcome line goes to <work>/<target>.result, its log to <target>.log.
run_one() {
  local target=$1 binary=$2 kept=$3 max_len=${4:-${HX_FUZZ_MAX_LEN:-65536}}
  local corpus="$WORK/corpus/$target" artifacts="$WORK/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  if ! "$binary" "$corpus" "$kept" -max_total_time="$per_target" -max_len="$max_len" -rss_limit_mb=1024 \
      -malloc_limit_mb=256 -timeout=10 -artifact_prefix="$artifacts" -print_final_stats=1 \
      2>"$WORK/$target.log"; then
    echo "FAIL $target: finding; see $WORK/$target.log and $artifacts" >"$WORK/$target.result"
  else
    local runs cov
    runs=$(grep -oP 'stat::number_of_executed_units: \K[0-9]+' "$WORK/$target.log" || echo '?')
    cov=$(grep -oP '(?<= cov: )[0-9]+' "$WORK/$target.log" | tail -1 || echo '?')
    echo "ok $target: $runs executions, coverage $cov, inputs up to $max_len bytes" \
      >"$WORK/$target.result"
  fi
}

rm -f "$WORK"/*.result
# Lane i runs targets i, i + lanes, i + 2 * lanes, ... one after the other.
pids=()
for ((lane = 0; lane < lanes; lane++)); do
  (
    for ((i = lane; i < count; i += lanes)); do
      read -r target binary kept max_len <<<"${targets[i]}"
      run_one "$target" "$binary" "$kept" "$max_len"
    done
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
for line in "${targets[@]}"; do
  read -r target _ <<<"$line"
  result=$(cat "$WORK/$target.result" 2>/dev/null || echo "FAIL $target: no result")
  echo "${result#* }"
  if [[ $result == FAIL* ]]; then
    tail -40 "$WORK/$target.log" 2>/dev/null || true
    status=1
  fi
done
echo "== fuzzing took $(($(date +%s) - started))s"
exit $status
