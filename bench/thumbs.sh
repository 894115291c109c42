#!/usr/bin/env bash
# bench/thumbs.sh: times thumbnails of large photographs: our fast JPEG path against
# vipsthumbnail and against our full-decode libgd path.
#
#   bench/thumbs.sh [--small] [--count N] [--folder DIR] [--build DIR] [--keep]
#
# Makes 200 JPEGs of 4000 x 3000 (--small: 20) with picture content, warms the page cache, then
# in one run times, on one thread:
#   - ours: Image with the fast codec fitted into 128 x 128, 600 x 600 and 2048 x 1536 and
#     encoded, one pass per size over all files, as the media job does;
#   - vipsthumbnail with VIPS_CONCURRENCY=1, one invocation per size over all files;
#   - our full-decode libgd codec at 128 x 128.
# Prints images per second for each and the ratios. Bars: ours at least as fast as vipsthumbnail
# at each size; ours at least five times the libgd path at 128 x 128. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
COUNT=200
FOLDER=""
KEEP=0
while (($#)); do
  case "$1" in
    --small) COUNT=20 ;;
    --count) COUNT="$2"; shift ;;
    --folder) FOLDER="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--small] [--count N] [--folder DIR] [--build DIR] [--keep]"; exit 0 ;;
  esac
  shift
done
FOLDER="${FOLDER:-${TMPDIR:-/tmp}/hx-thumbs-bench-$COUNT}"
DRIVER="$BUILD/bench/thumbs/hx_thumbs_bench"

echo "== thumbnail benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
if [[ ! -x "$DRIVER" ]]; then
  echo "driver missing: build hx_thumbs_bench first (scripts/build.sh hx_thumbs_bench)"
  exit 0
fi
mkdir -p "$FOLDER"
"$DRIVER" make "$FOLDER" "$COUNT"
mapfile -t FILES < <(ls "$FOLDER"/photo*.jpg | head -n "$COUNT")
echo "photos: ${#FILES[@]} of 4000 x 3000, $(du -sh "$FOLDER" | cut -f1) in $FOLDER"
cat "${FILES[@]}" >/dev/null  # warm the page cache

declare -A RATE
while read -r name n secs rate; do
  RATE[$name]=$rate
  printf '%-10s %4d images %8.3f s %8.2f images/s\n' "$name" "$n" "$secs" "$rate"
done < <("$DRIVER" fast "$FOLDER"; "$DRIVER" gd "$FOLDER")

if command -v vipsthumbnail >/dev/null; then
  OUT="$(mktemp -d)"
  for size in 128x128 600x600 2048x1536; do
    start=$(date +%s.%N)
    VIPS_CONCURRENCY=1 vipsthumbnail -s "$size" -o "$OUT/%s_$size.jpg" "${FILES[@]}"
    end=$(date +%s.%N)
    secs=$(echo "$end - $start" | bc -l)
    rate=$(echo "${#FILES[@]} / $secs" | bc -l)
    RATE[vips_${size%%x*}]=$rate
    printf '%-10s %4d images %8.3f s %8.2f images/s\n' "vips_${size%%x*}" "${#FILES[@]}" "$secs" "$rate"
  done
  rm -rf "$OUT"
else
  echo "vipsthumbnail missing (Debian libvips-tools): its figures are left out"
fi

echo "-- ratios"
for size in 128 600 2048; do
  if [[ -n "${RATE[vips_$size]:-}" ]]; then
    r=$(echo "${RATE[fast_$size]} / ${RATE[vips_$size]}" | bc -l)
    bar=$(echo "$r >= 1" | bc -l)
    printf 'ours/vips  %-5s %6.2fx  (bar >= 1: %s)\n' "$size" "$r" "$([[ $bar == 1 ]] && echo met || echo missed)"
  fi
done
r=$(echo "${RATE[fast_128]} / ${RATE[gd_128]}" | bc -l)
bar=$(echo "$r >= 5" | bc -l)
printf 'ours/libgd 128   %6.2fx  (bar >= 5: %s)\n' "$r" "$([[ $bar == 1 ]] && echo met || echo missed)"
if [[ $KEEP == 0 ]]; then rm -rf "$FOLDER"; fi
exit 0
