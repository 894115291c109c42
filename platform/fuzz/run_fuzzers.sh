#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a bounded time,
# starting from the kept corpus. A crash fails the run; its input is left in the work folder, to be
# added to corpus/<target>/ as a regression case that the unit tests replay.
# Usage: run_fuzzers.sh <work folder> [seconds per target]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="${1:?work folder}"
SECONDS_PER_TARGET="${2:-15}"
CLANGXX="${CLANGXX:-$(command -v clang++ || true)}"
if [[ -z "$CLANGXX" ]]; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
mkdir -p "$WORK"
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$HERE/standalone" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CLANGXX" "${LAUNCHER[@]}" >/dev/null
cmake --build "$WORK/build" -j4 >/dev/null
status=0
for target in message variant_binary variant_xml po manifest error_log jpeg_thumbnail exif; do
  corpus="$WORK/corpus/$target"
  artifacts="$WORK/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${SECONDS_PER_TARGET}s"
  if ! "$WORK/build/${target}_fuzz" "$corpus" "$HERE/corpus/$target" \
      -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=30 \
      -artifact_prefix="$artifacts" -print_final_stats=1 2>"$WORK/$target.log"; then
    echo "$target: finding; see $WORK/$target.log and $artifacts"
    tail -40 "$WORK/$target.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$WORK/$target.log" | tail -2
  fi
done
exit $status
