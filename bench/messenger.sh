#!/usr/bin/env bash
# Messenger store throughput: NewEvent calls to stored jobs vs raw inserts of the same jobs, on
# the MongoDB-wire test server (scripts/servers.sh start). Prints figures; never fails.
#   bench/messenger.sh [events] [items-per-event]
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
echo "date: $(date -u +%FT%TZ)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs) x $(nproc)"
echo "build type: $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
"$ROOT/scripts/build.sh" hx_messenger_bench >/dev/null || { echo "build failed: skipped"; exit 0; }
eval "$("$ROOT/scripts/servers.sh" env 2>/dev/null)" || true
"$BUILD/bench/messenger/hx_messenger_bench" "${HX_TEST_MONGO:-mongodb://127.0.0.1:27017}" "${1:-200}" "${2:-1000}" || true
