#!/usr/bin/env bash
# bench/transfer.sh: the API client's downloads, uploads and listings against curl and a bare
# parse.
#
#   bench/transfer.sh [--build DIR] [--small] [--runs N]
#
# Starts hx_transfer_bench's loopback server (downloads sent with sendfile, uploads read in large
# reads and dropped), makes a 1 GiB file (--small: 128 MiB) and times, N times each (default 5):
# downloadFile against `curl -s -o` of the same URL into the same folder; uploadFile against
# `curl -s -F filedata=@FILE` to the same /upload URL; a 40 MiB download limited to 2 MB/s (once:
# about 20 s); getFileList of a 100,000-entry listing, plain and gzip, against a bare SAX parse
# of the same bytes (curl uploads without waiting for "100 Continue"). Prints medians, ratios and the client's peak resident memory during the
# large transfers. Prints figures; never fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
SIZE_MB=1024
RUNS=5
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --small) SIZE_MB=128 ;;
    --runs) RUNS="$2"; shift ;;
    *) echo "usage: $0 [--build DIR] [--small] [--runs N]"; exit 0 ;;
  esac
  shift
done
DRIVER="$BUILD/bench/transfer/hx_transfer_bench"
WORK="${TMPDIR:-/tmp}/hx-transfer-bench-$$"

echo "== transfer benchmark"
echo "date:   $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "cpu:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') x $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build:  $(grep -m1 CMAKE_BUILD_TYPE "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
echo "curl:   $(curl --version 2>/dev/null | head -1)"
echo "file:   ${SIZE_MB} MiB, runs: $RUNS"
if grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  echo "WARNING: Debug build: figures are not representative"
fi
if [[ ! -x "$DRIVER" ]]; then
  echo "hx_transfer_bench not built ($DRIVER); skipping"
  exit 0
fi
mkdir -p "$WORK/srv" "$WORK/out"
cleanup() { [[ -n "${SRV:-}" ]] && kill "$SRV" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/srv/big.bin"
head -c $((40 * 1024 * 1024)) /dev/urandom >"$WORK/srv/limited.bin"
"$DRIVER" listing "$WORK/srv/listing.xml" 100000
gzip -c "$WORK/srv/listing.xml" >"$WORK/srv/listing.xml.gz"
"$DRIVER" serve "$WORK/srv" "$WORK/port" &
SRV=$!
for _ in $(seq 100); do [[ -s "$WORK/port" ]] && break; sleep 0.05; done
URL="http://127.0.0.1:$(cat "$WORK/port")"
BYTES=$(stat -c %s "$WORK/srv/big.bin")

median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "n/a"; else print v[int((NR+1)/2)]}'; }
ours() { "$DRIVER" "$@" | sed -n 's/^seconds=\([0-9.e-]*\).*/\1/p'; }
# Wall and CPU seconds of one run, as "WALL CPU".
ours_cpu() { "$DRIVER" "$@" | sed -n 's/^seconds=\([0-9.e-]*\).*cpu_seconds=\([0-9.e-]*\).*/\1 \2/p'; }
rss() { "$DRIVER" "$@" | sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s == "n/a" || s <= 0) print "n/a"; else printf "%.2f MB/s", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b <= 0) print "n/a"; else printf "%.2f", a / b }'; }

dl_ours=(); dl_curl=(); up_ours=(); up_curl=()
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/out/"*
  dl_ours+=("$(ours download "$URL" big.bin "$WORK/out/ours.bin")")
  rm -f "$WORK/out/"*
  dl_curl+=("$(curl -s -o "$WORK/out/curl.bin" -w '%{time_total}' "$URL/core/downloadfile?filename=big.bin")")
  up_ours+=("$(ours upload "$URL" "$WORK/srv/big.bin")")
  up_curl+=("$(curl -s -o /dev/null -H 'Expect:' -w '%{time_total}' -F "filedata=@$WORK/srv/big.bin" "$URL/upload?appname=bench&path=%2Fbench")")
done
rm -f "$WORK/out/"*
rss_dl=$(rss download "$URL" big.bin "$WORK/out/ours.bin")
rss_up=$(rss upload "$URL" "$WORK/srv/big.bin")
m_dl_ours=$(printf '%s\n' "${dl_ours[@]}" | median); m_dl_curl=$(printf '%s\n' "${dl_curl[@]}" | median)
m_up_ours=$(printf '%s\n' "${up_ours[@]}" | median); m_up_curl=$(printf '%s\n' "${up_curl[@]}" | median)
echo "download ${SIZE_MB} MiB: downloadFile $m_dl_ours s ($(rate "$BYTES" "$m_dl_ours")), curl $m_dl_curl s ($(rate "$BYTES" "$m_dl_curl")); our rate / curl's = $(ratio "$m_dl_curl" "$m_dl_ours") (bar >= 0.60)"
echo "upload ${SIZE_MB} MiB:   uploadFile $m_up_ours s ($(rate "$BYTES" "$m_up_ours")), curl $m_up_curl s ($(rate "$BYTES" "$m_up_curl")); our rate / curl's = $(ratio "$m_up_curl" "$m_up_ours") (bar >= 0.60)"
echo "peak resident memory: download ${rss_dl:-n/a} KiB, upload ${rss_up:-n/a} KiB (bar < 65536 KiB)"

lim=$(ours download "$URL" limited.bin "$WORK/out/limited.bin" 1953)
echo "limited download 40 MiB at 1953 KB/s (2,000,000 B/s): $lim s, $(rate $((40 * 1024 * 1024)) "${lim:-n/a}") (bar within 10% of 2 MB/s)"

ls_plain=(); ls_gz=(); parse=(); c_plain=(); c_gz=(); c_parse=()
for _ in $(seq "$RUNS"); do
  read -r w c <<<"$(ours_cpu list "$URL" plain)"; ls_plain+=("$w"); c_plain+=("$c")
  read -r w c <<<"$(ours_cpu list "$URL" gzip)"; ls_gz+=("$w"); c_gz+=("$c")
  read -r w c <<<"$(ours_cpu parse "$WORK/srv/listing.xml")"; parse+=("$w"); c_parse+=("$c")
done
m_plain=$(printf '%s\n' "${ls_plain[@]}" | median); m_gz=$(printf '%s\n' "${ls_gz[@]}" | median)
m_parse=$(printf '%s\n' "${parse[@]}" | median)
echo "getFileList 100,000 entries: plain $m_plain s, gzip $m_gz s; bare parse $m_parse s; ratios $(ratio "$m_plain" "$m_parse") and $(ratio "$m_gz" "$m_parse") (bar <= 2.5)"
mc_plain=$(printf '%s\n' "${c_plain[@]}" | median); mc_gz=$(printf '%s\n' "${c_gz[@]}" | median)
mc_parse=$(printf '%s\n' "${c_parse[@]}" | median)
echo "  CPU time: plain $mc_plain s, gzip $mc_gz s; bare parse $mc_parse s; ratios $(ratio "$mc_plain" "$mc_parse") and $(ratio "$mc_gz" "$mc_parse")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
