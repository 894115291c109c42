#!/usr/bin/env bash
# bench/watch.sh: the notification watcher's latency and drain rate against inotifywait.
#
#   bench/watch.sh [--build DIR] [--changes N] [--burst N]
#
# Runs hx_watch_bench on a fresh tree (latency from a file change to its item at the item queue,
# median and 99th percentile over N changes; the notifier's drain rate over a burst), then times
# `inotifywait -m -r` over the same burst on the same machine. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
CHANGES=1000
BURST=100000
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --changes) CHANGES="$2"; shift ;;
    --burst) BURST="$2"; shift ;;
    *) echo "usage: $0 [--build DIR] [--changes N] [--burst N]"; exit 0 ;;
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
"$DRIVER" "$TREE" "$CHANGES" 5000 500 150 "$BURST"

if command -v inotifywait >/dev/null; then
  echo "inotifywait: $(inotifywait --help 2>&1 | head -1)"
  mkdir -p "$TREE/peer"
  out="$TREE/peer.log"
  inotifywait -m -r -q -e create --format '%w%f' "$TREE/peer" >"$out" &
  pid=$!
  sleep 1
  start=$(date +%s.%N)
  for ((i = 0; i < BURST; i++)); do : >"$TREE/peer/b$i"; done
  for _ in $(seq 300); do
    [[ $(wc -l <"$out") -ge $BURST ]] && break
    sleep 0.1
  done
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null
  n=$(wc -l <"$out")
  echo "inotifywait -m -r: $n of $BURST creations in $(echo "$end - $start" | bc) s"
else
  echo "inotifywait not installed (Debian inotify-tools); peer figures skipped"
fi
rm -rf "$TREE"
