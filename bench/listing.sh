#!/usr/bin/env bash
# bench/listing.sh: times the file listing of one large folder against `ls -l` of the same folder.
#
#   bench/listing.sh [--files N] [--folder DIR] [--build DIR] [--runs N] [--keep]
#
# Makes a folder of 100,000 files (mixed-case names, one in eight non-ASCII, sizes from 0 to
# ~16 MB, sparse, times spread over ten years), warms the page cache, then in one run times
# `LC_ALL=C ls -l --time-style=full-iso` of the folder and getFileListXML of the whole folder
# (limit -1) and of one page (start 50,000, limit 100), each the best of --runs (default 3), and
# prints the times and the ratios to ls. Bar: each listing within 2x of ls -l. The listing walks,
# examines and orders the whole folder before it cuts the page, so a page costs about as much
# as the whole folder less the XML of the entries it leaves out. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
FILES=100000
FOLDER=""
RUNS=3
KEEP=0
while (($#)); do
  case "$1" in
    --files) FILES="$2"; shift ;;
    --folder) FOLDER="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --runs) RUNS="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--files N] [--folder DIR] [--build DIR] [--runs N] [--keep]"; exit 0 ;;
  esac
  shift
done
FOLDER="${FOLDER:-${TMPDIR:-/tmp}/hx-listing-bench-$FILES/folder}"
DRIVER="$BUILD/bench/listing/hx_listing_bench"

echo "== file listing benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
if [[ ! -x "$DRIVER" ]]; then
  echo "driver missing: build hx_listing_bench first (scripts/build.sh hx_listing_bench)"
  exit 0
fi
if [[ ! -d "$FOLDER" ]] || (( $(ls -f "$FOLDER" | wc -l) != FILES + 2 )); then
  rm -rf "$FOLDER"
  echo "making $FILES files in $FOLDER"
  "$DRIVER" make "$FOLDER" "$FILES" || exit 0
fi
echo "folder: $FOLDER ($(stat -f -c %T "$FOLDER"))"

# Warm the page cache and the inode cache.
LC_ALL=C ls -l --time-style=full-iso "$FOLDER" >/dev/null
"$DRIVER" time "$FOLDER" 1 >/dev/null

best_ls=""
for ((i = 0; i < RUNS; ++i)); do
  start=$(date +%s.%N)
  LC_ALL=C ls -l --time-style=full-iso "$FOLDER" >/dev/null
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [[ -z "$best_ls" ]] || (( $(echo "$t < $best_ls" | bc -l) )); then best_ls=$t; fi
done
echo "load average before the listings: $(cut -d' ' -f1-3 /proc/loadavg)"
figures=$("$DRIVER" time "$FOLDER" "$RUNS")
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-34s %9s %9s %12s %8s\n' "run" "seconds" "entries" "bytes" "vs ls"
printf '%-34s %9.3f %9s %12s %8s\n' "ls -l --time-style=full-iso" "$best_ls" "$FILES" "-" "1.00"
while read -r name seconds entries bytes; do
  ratio=$(echo "$seconds / $best_ls" | bc -l)
  label="getFileListXML ($name)"
  [[ $name == whole ]] && label="getFileListXML (limit -1)"
  [[ $name == page ]] && label="getFileListXML (start 50000, 100)"
  verdict="within 2x"
  (( $(echo "$ratio > 2" | bc -l) )) && verdict="OVER 2x"
  printf '%-34s %9.3f %9s %12s %8.2f  %s\n' "$label" "$seconds" "$entries" "$bytes" "$ratio" "$verdict"
done <<<"$figures"

if ((KEEP == 0)); then rm -rf "$FOLDER" "$FOLDER.approot"; fi
exit 0
