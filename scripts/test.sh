#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test with ctest and
# stops the servers this run started, also when a test fails. Servers that already run are
# reused and left running. The exit status is ctest's. Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
export HX_BUILD_DIR="$BUILD"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"

# `stop` only signals what `start` started from this build tree, so it is always safe to call.
trap '"$ROOT/scripts/servers.sh" stop || true' EXIT
exports="$("$ROOT/scripts/servers.sh" start)"
eval "$exports"

cd "$BUILD"
status=0
ctest --output-on-failure -j "${HX_TEST_JOBS:-$(nproc)}" "$@" || status=$?
exit "$status"
