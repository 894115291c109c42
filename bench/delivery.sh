#!/usr/bin/env bash
# Delivery throughput: items per second from the notifier through gRPC delivery to an in-process
# NetworkService that acknowledges at once, against a bare gRPC client loop sending the same
# Events in the same run. Prints figures; never fails.
#   bench/delivery.sh [items] [batch-size] [rounds]
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
echo "date: $(date -u +%FT%TZ)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs) x $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build type: $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
"$ROOT/scripts/build.sh" hx_delivery_bench >/dev/null || { echo "build failed: skipped"; exit 0; }
"$BUILD/bench/delivery/hx_delivery_bench" "${1:-1000000}" "${2:-2500}" "${3:-5}" || true
