#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test with ctest and
# stops the servers it started, also when a test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
export HX_BUILD_DIR="$BUILD"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"

started=0
if [[ -x "$ROOT/scripts/servers.sh" ]]; then
  if [[ -z "$("$ROOT/scripts/servers.sh" status 2>/dev/null | grep -c running || true)" ]] ||
     ! "$ROOT/scripts/servers.sh" status >/dev/null 2>&1; then
    started=1
  fi
  trap '[[ $started == 1 ]] && "$ROOT/scripts/servers.sh" stop || true' EXIT
  eval "$("$ROOT/scripts/servers.sh" start)"
fi

cd "$BUILD"
ctest --output-on-failure -j "${HX_TEST_JOBS:-$(nproc)}" "$@"
