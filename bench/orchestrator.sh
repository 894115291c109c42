#!/usr/bin/env bash
# Orchestrator throughput against the broker of scripts/servers.sh (started beforehand; this
# script starts nothing): messages per second from a tenant queue through the RabbitMQ consumer,
# the consumer actor and PHP workers that answer at once, against a bare AMQP receiver on the
# same queue in the same run. Prints both medians and their ratio; never fails.
#   bench/orchestrator.sh [messages=20000] [rounds=5] [processors=16] [credit=50]
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
echo "date: $(date -u +%FT%TZ)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs) x $(nproc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build type: $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
HX_JOBS="${HX_JOBS:-4}" "$ROOT/scripts/build.sh" hx_orchestrator_amqp_bench >/dev/null 2>&1 ||
  { echo "build failed: skipped"; exit 0; }
if [[ -z "${HX_TEST_AMQP:-}" || -z "${HX_TEST_RABBIT_HTTP:-}" ]]; then
  eval "$("$ROOT/scripts/servers.sh" env 2>/dev/null)" || true
fi
echo "php: $(php -r 'echo PHP_VERSION;' 2>/dev/null)"
"$BUILD/bench/orchestrator_amqp/hx_orchestrator_amqp_bench" "${1:-20000}" "${2:-5}" "${3:-16}" \
  "${4:-50}" || true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
