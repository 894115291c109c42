#!/usr/bin/env bash
# bench/realtime_pass.sh: times the realtime scanner's folder step against find on the same tree.
#
#   bench/realtime_pass.sh [--small] [--tree DIR] [--build DIR] [--keep] [--no-mongo]
#
# Generates a tree (100,000 files in 10,000 folders; --small: 10,000 files in 1,000), warms the
# page cache, then, in one run, times `find TREE -printf '%s %T@ %p\n'` and the scanner's folder
# step (disk walk, index, comparison) over a store that already holds the records of an
# identical pass, so that nothing changes (best of three passes). Also prints the disk walk
# alone, the peak resident memory per entry and, when HX_TEST_MONGO (or
# scripts/servers.sh env) names a MongoDB-wire server, the time to load the same records from
# it. Bar: the pass within 2x find's wall time, and far below the default pause of 30 s.
# Prints figures; never fails the build.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
FILES=100000
FOLDERS=10000
TREE=""
KEEP=0
MONGO=1
while (($#)); do
  case "$1" in
    --small) FILES=10000; FOLDERS=1000 ;;
    --tree) TREE="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    --no-mongo) MONGO=0 ;;
    *) echo "usage: $0 [--small] [--tree DIR] [--build DIR] [--keep] [--no-mongo]"; exit 0 ;;
  esac
  shift
done
TREE="${TREE:-${TMPDIR:-/tmp}/hx-realtime-bench-tree-$FILES}"
DRIVER="$BUILD/bench/realtime/hx_realtime_pass_bench"

echo "== realtime pass benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
echo "memory: $(free -g | awk '/Mem:/{print $2}') GiB; file system of the tree: $(stat -f -c %T "$(dirname "$TREE")")"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "find:   $(find --version | head -1)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) (load average at the start)"
if grep -q 'HX_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: sanitizer build: figures are not representative"
fi
if [[ ! -x "$DRIVER" ]]; then
  echo "building the driver"
  cmake --build "$BUILD" --target hx_realtime_pass_bench -j4 >/dev/null || { echo "SKIP: driver does not build"; exit 0; }
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "SKIP: /usr/bin/time (Debian package time) is missing"; exit 0
fi
MONGO_URI=""
if ((MONGO)); then
  MONGO_URI="${HX_TEST_MONGO:-}"
  if [[ -z "$MONGO_URI" && -x "$ROOT/scripts/servers.sh" ]]; then
    MONGO_URI="$(eval "$("$ROOT/scripts/servers.sh" env 2>/dev/null)"; echo "${HX_TEST_MONGO:-}")"
  fi
fi

if [[ ! -f "$TREE/.complete" ]]; then
  echo "generating $FILES files in $FOLDERS folders under $TREE"
  rm -rf "$TREE"
  python3 - "$TREE" "$FILES" "$FOLDERS" <<'PY'
import os, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
top = max(1, int(folders ** 0.5))
per = files // folders
for f in range(folders):
    d = os.path.join(tree, "t%03d" % (f % top), "d%05d" % f)
    os.makedirs(d, exist_ok=True)
    for i in range(per):
        with open(os.path.join(d, "file-%05d.dat" % i), "wb") as fh:
            if i % 3 == 0:
                fh.write(b"x" * (i * 37 % 4096))
open(os.path.join(tree, ".complete"), "w").close()
PY
fi

echo "warming the page cache"
find "$TREE" -printf '%s %T@ %p\n' >/dev/null
find "$TREE" -printf '%s %T@ %p\n' >/dev/null

FIND_S=$( { /usr/bin/time -f 'HXTIME %e' find "$TREE" -printf '%s %T@ %p\n' >/dev/null; } 2>&1 | awk '/HXTIME/{print $2}')
OUT=$("$DRIVER" "$TREE" $MONGO_URI 2>&1)
echo "$OUT" | sed 's/^/  driver /'
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) (load average at the end)"
python3 - "$FIND_S" <<PY
import sys
find_s = float(sys.argv[1])
fig = dict(l.split(": ", 1) for l in """$OUT""".splitlines() if ": " in l)
passes = [float(fig[k]) for k in ("pass_1_seconds", "pass_2_seconds", "pass_3_seconds") if k in fig]
best = min(passes)
walk = float(fig.get("walk_only_seconds", "0"))
print(f"entries (records):      {fig.get('records')}")
print(f"find:                   {find_s:.3f} s")
print(f"folder step, no change: {best:.3f} s best of {len(passes)} ({', '.join(f'{p:.3f}' for p in passes)})"
      f"  ratio to find {best / max(find_s, 0.001):.2f}")
print(f"  of which disk walk:   {walk:.3f} s; index and comparison about {max(0.0, best - walk):.3f} s")
print(f"changes found:          {fig.get('pass_1_changes')} (must be 0)")
print(f"peak RSS:               {int(fig['peak_rss_kib']) / 1024:.0f} MiB, "
      f"{fig['peak_rss_bytes_per_entry']} B per entry (cache and store together)")
if "mongo_load_seconds" in fig:
    print(f"load from MongoDB-wire test server: {fig['mongo_load_seconds']} s for "
          f"{fig['mongo_loaded_records']} records (insert took {fig['mongo_insert_seconds']} s)")
print(f"bar: <= 2x find: {'met' if best <= 2 * find_s else 'MISSED'}; "
      f"far below the 30 s pause: {'met' if best < 3 else 'MISSED'}")
PY
if ((KEEP == 0)) && [[ "$TREE" == */hx-realtime-bench-tree-* ]]; then rm -rf "$TREE"; fi
exit 0
