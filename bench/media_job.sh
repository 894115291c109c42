#!/usr/bin/env bash
# bench/media_job.sh: times the media job over a folder of large photographs, first with an empty
# media cache (cold), then again with a current one (warm), against vipsthumbnail making the same
# three sizes of the same photographs.
#
#   bench/media_job.sh [--small] [--count N] [--reps N] [--folder DIR] [--build DIR] [--keep]
#
# Makes 200 JPEGs of 4000 x 3000 (--small: 20) with picture content (the thumbnail benchmark's
# driver makes them) and warms the page cache. Then, REPS times (3 unless told):
#   - cold: the folder's "nelvor.db" removed, one media job over the folder (two thumbnails and a
#     slide image per photo, decoded, scaled, encoded and written to the cache);
#   - warm: the same job again on the unchanged folder (everything current: look-ups only);
#   - vipsthumbnail: one invocation per size (128x128, 600x600, 2048x1536) over all files.
# The job runs its thread at the lowest priority (nice 19) on one thread, so vipsthumbnail runs
# under `nice -n 19` with VIPS_CONCURRENCY=1 too. Prints each run, the medians, photos per second
# and the load average before and after. Bars: the cold job at least 0.8x vipsthumbnail's photos
# per second; the warm rerun under 5% of the cold run's time. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
COUNT=200
REPS=3
FOLDER=""
KEEP=0
while (($#)); do
  case "$1" in
    --small) COUNT=20 ;;
    --count) COUNT="$2"; shift ;;
    --reps) REPS="$2"; shift ;;
    --folder) FOLDER="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--small] [--count N] [--reps N] [--folder DIR] [--build DIR] [--keep]"; exit 0 ;;
  esac
  shift
done
FOLDER="${FOLDER:-${TMPDIR:-/tmp}/hx-media-job-bench-$COUNT}"
JOB="$BUILD/bench/media_job/hx_media_job_bench"
MAKER="$BUILD/bench/thumbs/hx_thumbs_bench"

echo "== media job benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) before"
if grep -q 'HX_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "warning: sanitizer build; figures are not representative"
fi
for driver in "$JOB" "$MAKER"; do
  if [[ ! -x "$driver" ]]; then
    echo "driver missing: $driver (scripts/build.sh hx_media_job_bench hx_thumbs_bench)"
    exit 0
  fi
done
HAVE_VIPS=0
if command -v vipsthumbnail >/dev/null; then
  HAVE_VIPS=1
  echo "vips:   $(vipsthumbnail --vips-version 2>/dev/null | head -1)"
else
  echo "vipsthumbnail missing (Debian libvips-tools): its figures are left out"
fi

mkdir -p "$FOLDER"
"$MAKER" make "$FOLDER" "$COUNT"
mapfile -t FILES < <(ls "$FOLDER"/photo*.jpg | head -n "$COUNT")
echo "photos: ${#FILES[@]} of 4000 x 3000, $(du -sh "$FOLDER" | cut -f1) in $FOLDER"
cat "${FILES[@]}" >/dev/null  # warm the page cache

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

COLD=()
WARM=()
VIPS=()
OUT="$(mktemp -d)"
for ((rep = 1; rep <= REPS; rep++)); do
  rm -f "$FOLDER/nelvor.db"
  read -r n secs rate < <("$JOB" "$FOLDER")
  COLD+=("$secs")
  printf 'run %d  cold  %4d photos %8.3f s %7.2f photos/s\n' "$rep" "$n" "$secs" "$rate"
  read -r n secs rate < <("$JOB" "$FOLDER")
  WARM+=("$secs")
  printf 'run %d  warm  %4d photos %8.3f s %7.2f photos/s\n' "$rep" "$n" "$secs" "$rate"
  if ((HAVE_VIPS)); then
    start=$(now)
    for size in 128x128 600x600 2048x1536; do
      VIPS_CONCURRENCY=1 nice -n 19 vipsthumbnail -s "$size" -o "$OUT/%s_$size.jpg" "${FILES[@]}"
    done
    secs=$(echo "$(now) - $start" | bc -l)
    VIPS+=("$secs")
    printf 'run %d  vips  %4d photos %8.3f s %7.2f photos/s\n' "$rep" "${#FILES[@]}" "$secs" \
      "$(echo "${#FILES[@]} / $secs" | bc -l)"
  fi
done
rm -rf "$OUT"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) after"

cold=$(median "${COLD[@]}")
warm=$(median "${WARM[@]}")
echo "-- medians of $REPS runs"
printf 'cold job        %8.3f s %7.2f photos/s\n' "$cold" "$(echo "${#FILES[@]} / $cold" | bc -l)"
printf 'warm job        %8.3f s %7.2f photos/s\n' "$warm" "$(echo "${#FILES[@]} / $warm" | bc -l)"
if ((HAVE_VIPS)); then
  vips=$(median "${VIPS[@]}")
  printf 'vipsthumbnail   %8.3f s %7.2f photos/s\n' "$vips" "$(echo "${#FILES[@]} / $vips" | bc -l)"
  r=$(echo "$vips / $cold" | bc -l)
  printf 'cold/vips       %7.2fx  (bar >= 0.8: %s)\n' "$r" \
    "$([[ $(echo "$r >= 0.8" | bc -l) == 1 ]] && echo met || echo missed)"
fi
p=$(echo "100 * $warm / $cold" | bc -l)
printf 'warm/cold       %7.2f%% (bar < 5%%: %s)\n' "$p" \
  "$([[ $(echo "$p < 5" | bc -l) == 1 ]] && echo met || echo missed)"
if [[ $KEEP == 0 ]]; then rm -rf "$FOLDER"; fi
exit 0
