#!/usr/bin/env bash
# bench/ntfs_check.sh: hxntfs's rights answers against two peers, on a tree of files that carry
# ACL entries.
#
#   bench/ntfs_check.sh [--build DIR] [--files N] [--requests N] [--clients N]
#
# 1. /check answered from the rights cache, against a bare POCO HTTP server with the same
#    parameters (keep-alive off, 30 threads) that answers a fixed /check document: requests per
#    second of each; the bar is 80%.
# 2. /checkmulti with 1,000 paths a request and a cold cache (every account and path asked once),
#    against a bare loop that looks the account up, reads the path's ACL through libacl and
#    evaluates it on as many threads: paths per second of each; the bar is 50%.
# Both at N concurrent clients of our load client, one connection per request. hxntfs listens on
# its own port, 42742, so nothing else may hold it meanwhile. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
FILES=10000
REQUESTS=20000
CLIENTS=30
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --files) FILES="$2"; shift ;;
    --requests) REQUESTS="$2"; shift ;;
    --clients) CLIENTS="$2"; shift ;;
    *) echo "usage: $0 [--build DIR] [--files N] [--requests N] [--clients N]"; exit 0 ;;
  esac
  shift
done
HXNTFS="$BUILD/ntfshelper/hxntfs"
BIN="$BUILD/bench/ntfs"
WORK="${TMPDIR:-/tmp}/hx-ntfs-bench-$$"
PORT=42742
BARE_PORT=42743
USERS=(daemon bin sys sync games man lp mail news uucp proxy www-data backup list irc nobody)

load() { cut -d' ' -f1-3 /proc/loadavg; }
TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU microseconds a process spent per unit of work between two tick readings.
cpu_per() { awk -v a="$1" -v b="$2" -v n="$3" -v t="$TICK" 'BEGIN { printf "%.0f", (b - a) * 1e6 / t / n }'; }
echo "== NTFS helper rights benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc); load: $(load)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "poco:   $(dpkg-query -W -f='${Version}' libpoco-dev 2>/dev/null); libacl: $(dpkg-query -W -f='${Version}' libacl1 2>/dev/null)"
if grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: Debug build: figures are not representative"
fi
if grep -q 'HX_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: sanitizer build: figures are not representative"
fi
for p in "$HXNTFS" "$BIN/hx_ntfs_load" "$BIN/hx_ntfs_bare_server" "$BIN/hx_ntfs_acl_loop"; do
  if [[ ! -x "$p" ]]; then
    echo "$(basename "$p") not built ($p); skipping"
    exit 0
  fi
done
if ! command -v openssl >/dev/null; then
  echo "openssl not installed: the helper's TLS files cannot be made; skipping"
  exit 0
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/tree" "$WORK/program"
printf '%s\n' "${USERS[@]}" >"$WORK/users.txt"
if ! "$BIN/hx_ntfs_acl_loop" mktree "$WORK/tree" "$FILES" "$WORK/paths.txt"; then
  echo "the file system of $WORK refuses ACLs; skipping"
  exit 0
fi
# The cached paths: ones on which "daemon" holds some right (an empty answer is never cached).
awk 'NR % 4 != 3' "$WORK/paths.txt" | head -n 1000 >"$WORK/hot.txt"
echo "tree:   $FILES files with ACL entries; ${#USERS[@]} accounts; $CLIENTS clients"

# The helper's program folder: the program, its settings and its two TLS files.
cp "$HXNTFS" "$WORK/program/hxntfs"
printf '[settings]\ncacheexpiry = 600000\nhelperkey = bench\n' >"$WORK/program/config.ini"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/program/clientcert.pem" \
  -days 1 -subj /CN=localhost >/dev/null 2>&1
cp "$WORK/program/clientcert.pem" "$WORK/program/clientca.pem"

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
start_helper() {
  rm -f "$WORK/program/hxntfs.log"*
  "$WORK/program/hxntfs" &
  helper=$!
  pids+=("$helper")
  if ! wait_port "$PORT"; then
    echo "hxntfs did not answer on port $PORT (taken?); skipping"
    exit 0
  fi
}
stop_helper() { kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null; }
rate() { sed -n 's/.*: \([0-9]*\) \(requests\|paths\)\/s.*/\1/p' <<<"$1"; }
# A figure counts only when every request was answered (another program may end the helper).
valid() {
  for out in "$@"; do
    grep -q '(0 failed)' <<<"$out" || { echo " (NOT VALID: requests failed)"; return; }
  done
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f", 100 * a / b; else print "n/a" }'; }

echo
echo "-- /check from the rights cache ($REQUESTS requests over 1000 cached paths)"
start_helper
"$BIN/hx_ntfs_load" check "$PORT" "$CLIENTS" 1000 "$WORK/hot.txt" >/dev/null  # fills the cache
echo "load before: $(load)"
t0=$(cpu_ticks "$helper")
ours=$("$BIN/hx_ntfs_load" check "$PORT" "$CLIENTS" "$REQUESTS" "$WORK/hot.txt")
echo "hxntfs:      $ours; $(cpu_per "$t0" "$(cpu_ticks "$helper")" "$REQUESTS") us CPU a request"
stop_helper
"$BIN/hx_ntfs_bare_server" "$BARE_PORT" &
bare_pid=$!
pids+=("$bare_pid")
wait_port "$BARE_PORT"
t0=$(cpu_ticks "$bare_pid")
peer=$("$BIN/hx_ntfs_load" check "$BARE_PORT" "$CLIENTS" "$REQUESTS" "$WORK/hot.txt")
echo "bare server: $peer; $(cpu_per "$t0" "$(cpu_ticks "$bare_pid")" "$REQUESTS") us CPU a request"
kill "$bare_pid"; wait "$bare_pid" 2>/dev/null
echo "load after:  $(load)"
echo "/check from cache: $(percent "$(rate "$ours")" "$(rate "$peer")")% of the bare server (bar: 80%)$(valid "$ours" "$peer")"

echo
echo "-- /checkmulti, cold cache, 1000 paths a request ($FILES paths x ${#USERS[@]} accounts)"
start_helper
echo "load before: $(load)"
t0=$(cpu_ticks "$helper")
ours=$("$BIN/hx_ntfs_load" checkmulti "$PORT" "$CLIENTS" "$WORK/paths.txt" "$WORK/users.txt" 1000)
echo "hxntfs:      $ours; $(cpu_per "$t0" "$(cpu_ticks "$helper")" "$((FILES * ${#USERS[@]}))") us CPU a path"
echo "log:         $(cat "$WORK/program/hxntfs.log"* | wc -l) lines written by hxntfs"
stop_helper
peer=$("$BIN/hx_ntfs_acl_loop" "$CLIENTS" "$WORK/paths.txt" "$WORK/users.txt")
echo "bare loop:   $peer"
echo "load after:  $(load)"
echo "/checkmulti cold: $(percent "$(rate "$ours")" "$(rate "$peer")")% of the bare ACL loop (bar: 50%)$(valid "$ours")"
