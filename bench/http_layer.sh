#!/usr/bin/env bash
# The HTTP server layer of the programs against the cpp-httplib server it replaced, in one run:
# GET /check/ping of the management servers and POST /api/v1/event of the messenger, each layer
# serving the route from a process of its own (bench/http_layer/http_layer_bench.cpp) while wrk
# drives it with keep-alive connections. Rounds alternate old and new; prints each round's
# requests per second, the medians and the ratio new/old (the bar: 0.95). Never fails.
#   bench/http_layer.sh [rounds] [seconds per run] [connections]
#
# With HX_BENCH_BASE=<commit> (for example the merge base with main) "old" is instead this layer
# as it stood at that commit: the bench program is built from that commit's tree (in
# $BUILD/bench-base, the commit's files and a build tree of their own) and its "new" layer runs
# against ours.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
ROUNDS="${1:-5}"
SECONDS_PER_RUN="${2:-5}"
CONNS="${3:-32}"
echo "date: $(date -u +%FT%TZ)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs) x $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
build_type=$(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)
echo "build type: $build_type"
[[ $build_type == Debug ]] && echo "warning: a Debug build: figures are not representative"
grep -q "HX_SANITIZE:.*=.\+" "$BUILD/CMakeCache.txt" 2>/dev/null && echo "warning: a sanitizer build"
if ! command -v wrk >/dev/null; then
  echo "wrk not found (Debian package wrk): skipped"
  exit 0
fi
echo "wrk: $(wrk --version 2>&1 | head -1)"
"$ROOT/scripts/build.sh" hx_http_layer_bench >/dev/null || { echo "build failed: skipped"; exit 0; }
BIN="$BUILD/bench/http_layer/hx_http_layer_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
OLD_BIN=$BIN OLD_LAYER=old
if [[ -n ${HX_BENCH_BASE:-} ]]; then
  base_src="$BUILD/bench-base/src" base_build="$BUILD/bench-base/build"
  commit=$(git -C "$ROOT" rev-parse --verify "$HX_BENCH_BASE^{commit}") ||
    { echo "no commit $HX_BENCH_BASE: skipped"; exit 0; }
  if [[ ! -f $base_src/.commit || $(cat "$base_src/.commit") != "$commit" ]]; then
    rm -rf "$base_src" && mkdir -p "$base_src"
    git -C "$ROOT" archive "$commit" | tar -x -C "$base_src" ||
      { echo "cannot read the tree of $commit: skipped"; exit 0; }
    echo "$commit" >"$base_src/.commit"
  fi
  HX_BUILD_DIR="$base_build" HX_BUILD_TYPE="$build_type" "$base_src/scripts/build.sh" \
    hx_http_layer_bench >/dev/null || { echo "build of $commit failed: skipped"; exit 0; }
  OLD_BIN="$base_build/bench/http_layer/hx_http_layer_bench" OLD_LAYER=new
  echo "old: the layer at $commit"
fi

cat >"$work/event.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"network_id":"n1","items":[{"action":1,"item_id":"i1","fullpath":"/srv/share/a.txt","is_dir":false,"size":12,"modified_at":1700000000}]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. string.rep("t", 64)
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One run: requests per second of LAYER serving ROUTE.
run() {
  local layer=$1 route=$2 port pid rps bin=$BIN
  if [[ $layer == old ]]; then bin=$OLD_BIN layer=$OLD_LAYER; fi
  port=$(free_port)
  "$bin" "$layer" "$route" "$port" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  if [[ $route == ping ]]; then
    rps=$(wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port/check/ping" 2>/dev/null |
      awk '/^Requests\/sec/ {print $2}')
  else
    rps=$(wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" -s "$work/event.lua" \
      "http://127.0.0.1:$port/api/v1/event" 2>/dev/null | awk '/^Requests\/sec/ {print $2}')
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "${rps:-0}"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

for route in ping event; do
  old=() new=()
  for ((r = 1; r <= ROUNDS; r++)); do
    o=$(run old "$route")
    n=$(run new "$route")
    old+=("$o")
    new+=("$n")
    printf '%-5s round %d: old %10.0f req/s   new %10.0f req/s\n' "$route" "$r" "$o" "$n"
  done
  mo=$(printf '%s\n' "${old[@]}" | median)
  mn=$(printf '%s\n' "${new[@]}" | median)
  ratio=$(awk -v n="$mn" -v o="$mo" 'BEGIN {if (o > 0) printf "%.3f", n / o; else print "n/a"}')
  printf '%-5s median: old %10.0f req/s   new %10.0f req/s   new/old %s (bar 0.95)\n' \
    "$route" "$mo" "$mn" "$ratio"
done
