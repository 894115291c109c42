#!/usr/bin/env bash
# bench/scan.sh: times the networker's full scan against find on the same tree.
#
#   bench/scan.sh [--small] [--tree DIR] [--build DIR] [--keep]
#
# Generates a tree (1,000,000 files in 10,000 folders; --small: 100,000 in 1,000), warms the page
# cache, then times `find TREE -printf '%i %s %T@ %p\n'`, the parallel walker of fd-find
# (`fdfind -u --changed-before 2100-01-01 . TREE`, which stats every entry), the scan with the
# memory store and the scan with the disk store. Prints wall times, the ratios to find and to
# fd-find and the peak resident memory per scanned item (less the filters' fixed tables). Prints
# figures; never fails the build.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
FILES=1000000
FOLDERS=10000
TREE=""
KEEP=0
while (($#)); do
  case "$1" in
    --small) FILES=100000; FOLDERS=1000 ;;
    --tree) TREE="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--small] [--tree DIR] [--build DIR] [--keep]"; exit 0 ;;
  esac
  shift
done
TREE="${TREE:-${TMPDIR:-/tmp}/hx-scan-bench-tree-$FILES}"
DATA="${TMPDIR:-/tmp}/hx-scan-bench-data-$$"
DRIVER="$BUILD/bench/scan/hx_scan_bench"

echo "== scan benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc)"
echo "memory: $(free -g | awk '/Mem:/{print $2}') GiB; file system of the tree: $(stat -f -c %T "$(dirname "$TREE")")"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "find:   $(find --version | head -1)"
echo "fd:     $(fdfind --version 2>/dev/null || echo 'not installed (Debian fd-find)')"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q 'HX_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: sanitizer build: figures are not representative"
fi
if grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: Debug build: figures are not representative"
fi
if [[ ! -x "$DRIVER" ]]; then
  echo "building the driver"
  cmake --build "$BUILD" --target hx_scan_bench -j4 >/dev/null || { echo "SKIP: driver does not build"; exit 0; }
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "SKIP: /usr/bin/time (Debian package time) is missing"; exit 0
fi

if [[ ! -f "$TREE/.complete" ]]; then
  echo "generating $FILES files in $FOLDERS folders under $TREE"
  rm -rf "$TREE"
  python3 - "$TREE" "$FILES" "$FOLDERS" <<'PY'
import os, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
top = max(1, int(folders ** 0.5))
per = files // folders
made = 0
for f in range(folders):
    d = os.path.join(tree, "t%03d" % (f % top), "d%05d" % f)
    os.makedirs(d, exist_ok=True)
    for i in range(per):
        with open(os.path.join(d, "file-%05d.dat" % i), "wb") as fh:
            if i % 10 == 0:
                fh.write(b"x" * (i % 4096))
        made += 1
open(os.path.join(tree, ".complete"), "w").close()
print("made", made, "files")
PY
fi

echo "warming the page cache"
find "$TREE" -printf '%i %s %T@ %p\n' >/dev/null
find "$TREE" -printf '%i %s %T@ %p\n' >/dev/null

measure() {  # prints "<wall seconds> <peak KiB>"
  local out
  out=$( { /usr/bin/time -f 'HXTIME %e %M' "$@" >/dev/null; } 2>&1 | grep HXTIME)
  echo "${out#HXTIME }"
}

read -r FIND_S FIND_KB < <(measure find "$TREE" -printf '%i %s %T@ %p\n')
FD_S=0
if command -v fdfind >/dev/null; then
  read -r FD_S _ < <(measure fdfind -u --changed-before 2100-01-01 . "$TREE")
fi
read -r MEM_S MEM_KB < <(measure "$DRIVER" --tree "$TREE" --store memory)
read -r DISK_S DISK_KB < <(measure "$DRIVER" --tree "$TREE" --store disk --data "$DATA")
# Where the time goes: the same scans with nothing sent (no item queue).
read -r MEMNQ_S _ < <(HX_BENCH_NOQUEUE=1 measure "$DRIVER" --tree "$TREE" --store memory)
read -r DISKNQ_S _ < <(HX_BENCH_NOQUEUE=1 measure "$DRIVER" --tree "$TREE" --store disk --data "$DATA")
ITEMS=$(find "$TREE" -mindepth 1 ! -name .complete | wc -l)
rm -rf "$DATA"

# The filters' fixed tables: two filters of 4 shards, each shard 4,194,304 buckets of 8 bytes
# (default capacity 64,000,000 keys); calloc'd, so resident once touched.
FILTER_KB=$((2 * 4 * 4194304 * 8 / 1024))
python3 - "$ITEMS" "$FIND_S" "$MEM_S" "$MEM_KB" "$DISK_S" "$DISK_KB" "$FILTER_KB" "$MEMNQ_S" "$DISKNQ_S" "$FD_S" <<'PY'
import sys
items = int(sys.argv[1]); find_s = float(sys.argv[2])
mem_s, mem_kb, disk_s, disk_kb, filt_kb, memnq_s, disknq_s, fd_s = map(float, sys.argv[3:11])
def per_item(kb):
    return max(0.0, (kb - filt_kb) * 1024 / items)
print(f"items:              {items}")
print(f"find:               {find_s:.2f} s")
if fd_s > 0:
    print(f"fd-find:            {fd_s:.2f} s")
print(f"scan, memory store: {mem_s:.2f} s  ratio to find {mem_s / max(find_s, 0.01):.2f}  "
      f"peak RSS {mem_kb / 1024:.0f} MiB, {per_item(mem_kb):.0f} B/item beyond the filters")
print(f"scan, disk store:   {disk_s:.2f} s  ratio to find {disk_s / max(find_s, 0.01):.2f}  "
      f"peak RSS {disk_kb / 1024:.0f} MiB, {per_item(disk_kb):.0f} B/item beyond the filters")
print(f"without the item queue (nothing sent): memory {memnq_s:.2f} s "
      f"(ratio {memnq_s / max(find_s, 0.01):.2f}), disk {disknq_s:.2f} s "
      f"(ratio {disknq_s / max(find_s, 0.01):.2f})")
for name, kb in (("memory", mem_kb), ("disk", disk_kb)):
    need = per_item(kb) * 10_000_000 / 2**30
    print(f"10M items, {name} store: {need:.2f} GiB beyond the filters (bar: 4 GiB)")
print(f"bars: memory <= 1.0x find: {'met' if mem_s <= find_s else 'MISSED'}; "
      f"disk <= 1.5x find: {'met' if disk_s <= 1.5 * find_s else 'MISSED'}")
if fd_s > 0:
    print(f"ratio to fd-find: memory {mem_s / fd_s:.2f}, disk {disk_s / fd_s:.2f}; bars: memory <= 1.0x "
          f"{'met' if mem_s <= fd_s else 'MISSED'}, disk <= 1.3x {'met' if disk_s <= 1.3 * fd_s else 'MISSED'}")
PY
if ((KEEP == 0)) && [[ "$TREE" == */hx-scan-bench-tree-* ]]; then rm -rf "$TREE"; fi
exit 0
