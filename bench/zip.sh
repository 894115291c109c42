#!/usr/bin/env bash
# bench/zip.sh: times the folder zip activity against `zip -0 -r -q` on the same tree.
#
#   bench/zip.sh [--files N] [--megabytes N] [--folder DIR] [--build DIR] [--runs N] [--keep]
#
# Makes a tree of 2,000 incompressible files, 400 MB in all, in three levels of folders (10 x 5
# x 4), warms the page cache, then in one run zips it --runs times (default 5) with each tool in
# turn (ours, zip, ours, zip, ...), both storing without compression into the folder itself.
# Prints the median wall time and MB/s of each, the median of the pair-by-pair ratios, and the
# load before and after. Bar: ours within 1.2x of zip's wall time. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
FILES=2000
MEGABYTES=400
FOLDER=""
RUNS=5
KEEP=0
while (($#)); do
  case "$1" in
    --files) FILES="$2"; shift ;;
    --megabytes) MEGABYTES="$2"; shift ;;
    --folder) FOLDER="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --runs) RUNS="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--files N] [--megabytes N] [--folder DIR] [--build DIR] [--runs N] [--keep]"; exit 0 ;;
  esac
  shift
done
FOLDER="${FOLDER:-${TMPDIR:-/tmp}/hx-zip-bench-$FILES-$MEGABYTES/folder}"
DRIVER="$BUILD/bench/zip/hx_zip_bench"
OURS=Nelvor_Zip_bench.zip
THEIRS=Nelvor_Zip_peer.zip

echo "== folder zip benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
build_type=$(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)
echo "build:  ${build_type:-unknown}"
if [[ $build_type == Debug ]] || grep -q 'HX_SANITIZE:.*=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "warning: a Debug or sanitizer build; the figures say little"
fi
if ! command -v zip >/dev/null; then
  echo "zip is not installed: skipped"
  exit 0
fi
echo "zip:    $(zip -v | sed -n 2p | sed 's/^ *//')"
if [[ ! -x "$DRIVER" ]]; then
  echo "driver missing: build hx_zip_bench first (scripts/build.sh hx_zip_bench)"
  exit 0
fi
count=$(find "$FOLDER" -type f -name 'file_*.bin' 2>/dev/null | wc -l)
if ((count != FILES)); then
  rm -rf "$FOLDER"
  echo "making $FILES files, $MEGABYTES MB, in $FOLDER"
  "$DRIVER" make "$FOLDER" "$FILES" "$MEGABYTES" || exit 0
fi
bytes=$(find "$FOLDER" -type f -name 'file_*.bin' -printf '%s\n' | awk '{s += $1} END {print s}')
echo "folder: $FOLDER ($(stat -f -c %T "$FOLDER"), $FILES files, $bytes bytes)"

seconds() { date +%s.%N; }
run_ours() {
  rm -f "$FOLDER/$OURS"
  "$DRIVER" zip "$FOLDER" "$OURS" | cut -d' ' -f1
}
run_zip() {
  rm -f "$FOLDER/$THEIRS"
  local start end
  start=$(seconds)
  (cd "$FOLDER" && zip -0 -r -q "$THEIRS" . -x 'Nelvor_Zip_*')
  end=$(seconds)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Warm the page cache with one run of each.
run_ours >/dev/null
run_zip >/dev/null
if ! unzip -tq "$FOLDER/$OURS" >/dev/null; then echo "warning: unzip -t finds faults in our zip"; fi
echo "entries: ours $(unzip -Z1 "$FOLDER/$OURS" | wc -l), zip $(unzip -Z1 "$FOLDER/$THEIRS" | wc -l)"

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=() theirs=() ratios=()
for ((i = 0; i < RUNS; ++i)); do
  a=$(run_ours)
  b=$(run_zip)
  ours+=("$a") theirs+=("$b") ratios+=("$(echo "$a / $b" | bc -l)")
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

mb=$(echo "$bytes / 1000000" | bc -l)
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_theirs=$(printf '%s\n' "${theirs[@]}" | median)
m_ratio=$(printf '%s\n' "${ratios[@]}" | median)
printf '%-28s %9s %9s %s\n' "run (median of $RUNS)" "seconds" "MB/s" ""
printf '%-28s %9.3f %9.1f\n' "zip -0 -r -q" "$m_theirs" "$(echo "$mb / $m_theirs" | bc -l)"
verdict="within 1.2x"
(($(echo "$m_ratio > 1.2" | bc -l))) && verdict="OVER 1.2x"
printf '%-28s %9.3f %9.1f  ratio %.2f (median of pairs): %s\n' "CompressFolderActivity" "$m_ours" \
  "$(echo "$mb / $m_ours" | bc -l)" "$m_ratio" "$verdict"

rm -f "$FOLDER/$OURS" "$FOLDER/$THEIRS"
if ((KEEP == 0)); then rm -rf "$FOLDER"; fi
exit 0
