#!/usr/bin/env bash
# bench/watch.sh: the notification watcher's latency and drain rate against inotifywait.
#
#   bench/watch.sh [--build DIR] [--seconds S] [--burst N]
#
# Runs hx_watch_bench on a fresh tree: the latency from a file's creation to its item at the item
# queue (median and 99th percentile) with 200 and with 1,000 created files per second for S
# seconds (default 10), then the notifier's drain rate over a burst of N creations. Then times
# `inotifywait -m -r` over a burst made by the same loop (hx_watch_bench --make-burst) on the
# same machine. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
SECS=10
BURST=100000
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --seconds) SECS="$2"; shift ;;
    --burst) BURST="$2"; shift ;;
    *) echo "usage: $0 [--build DIR] [--seconds S] [--burst N]"; exit 0 ;;
  esac
  shift
done
TREE="${TMPDIR:-/tmp}/hx-watch-bench-$$"
DRIVER="$BUILD/bench/watch/hx_watch_bench"

echo "== watch benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "kernel: $(uname -r); max_queued_events: $(cat /proc/sys/fs/inotify/max_queued_events)"
if grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: Debug build: figures are not representative"
fi
if [[ ! -x "$DRIVER" ]]; then
  echo "hx_watch_bench not built ($DRIVER); skipping"
  exit 0
fi
mkdir -p "$TREE"
for rate in 200 1000; do
  rm -rf "$TREE/latency" "$TREE/burst"
  "$DRIVER" "$TREE" $((rate * SECS)) $((1000000 / rate)) 500 150 0
done
rm -rf "$TREE/latency" "$TREE/burst"
"$DRIVER" "$TREE" 0 5000 500 150 "$BURST" | grep -v '^latency'

if command -v inotifywait >/dev/null; then
  echo "inotifywait: $(inotifywait --help 2>&1 | head -1)"
  mkdir -p "$TREE/peer"
  out="$TREE/peer.log"
  inotifywait -m -r -q -e create --format '%w%f' "$TREE/peer" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do [[ -d /proc/$pid ]] && grep -q inotify "/proc/$pid/fdinfo/"* 2>/dev/null && break; sleep 0.05; done
  sleep 0.5  # the recursive watches are set up
  start=$(date +%s.%N)
  "$DRIVER" --make-burst "$TREE/peer" "$BURST" >/dev/null
  for _ in $(seq 3000); do
    [[ $(wc -l <"$out") -ge $BURST ]] && break
    sleep 0.01
  done
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  n=$(wc -l <"$out")
  secs=$(echo "$end - $start" | bc)
  echo "inotifywait -m -r: $n of $BURST creations in $secs s ($(echo "$n / $secs" | bc)/s), same burst maker"
else
  echo "inotifywait not installed (Debian inotify-tools); peer figures skipped"
fi
rm -rf "$TREE"
