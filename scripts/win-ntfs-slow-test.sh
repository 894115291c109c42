#!/usr/bin/env bash
# hxntfs.exe under wine, in the console on its port 42742, with slow callers, asked from the Linux
# side. ctest of the Windows tree runs it under the lock hx_port_42742:
#
#   win-ntfs-slow-test.sh BUILD_DIR
#
# 200 connections each send a request line and then a header line every two seconds (more than
# the 30 threads and 64 queue places of the helper's defaults); meanwhile new /status and /check
# requests are answered, none of the slow ones gets an answer, and each is closed once the
# helper's request deadline has passed; the helper runs on. Every wait is bounded and says what it
# saw last.
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/ntfs-slow-test
port=42742
last=""
pids=()

say() { printf '[win-ntfs-slow-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/*.log "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
trap end_started EXIT

rm -rf "$work"
mkdir -p "$work"
cp "$build/ntfshelper/hxntfs.exe" "$work/"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/clientca.pem" \
  -subj /CN=slow-test-ca -days 2 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.csr" \
  -subj /CN=slow-test-client 2>/dev/null
openssl x509 -req -in "$work/client.csr" -CA "$work/clientca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/client.pem" -days 2 2>/dev/null
cat "$work/client.pem" "$work/client.key" > "$work/clientcert.pem"

(cd "$work" && exec wine "$work/hxntfs.exe" </dev/null >"$work/output.txt" 2>&1) &
helper=$!
pids+=($helper)
answers() { curl -sS -m 10 "http://127.0.0.1:$port$1"; }
wait_for 60 "hxntfs answers on $port" answers /status

# The slow callers and the new ones, from one Python process: it prints what it saw and fails
# (exit 1) on the first thing that is not as it should be.
python3 - "$port" <<'PY' || fail "the slow callers' run (above)"
import select, socket, sys, time
port = int(sys.argv[1])
def ask(target):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        out = b""
        while chunk := s.recv(4096):
            out += chunk
        return out.decode(errors="replace")
    except OSError as e:
        return f"[{e}]"
opened = time.monotonic()
slow = []
for i in range(200):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /check?path=/slow{i} HTTP/1.1\r\n".encode())
    slow.append(s)
for round in range(3):
    for s in slow:
        s.sendall(f"X-Slow-{round}: waiting\r\n".encode())
    for target in ("/status", "/check"):
        reply = ask(target)
        if not reply.startswith("HTTP/1.1 200"):
            sys.exit(f"round {round}: {target} got {reply[:200]!r}")
    time.sleep(2)  # the slow callers' pace
if time.monotonic() - opened < 12:
    ended = select.select(slow, [], [], 0)[0]
    if ended:
        sys.exit(f"{len(ended)} slow connections ended before their deadline")
for i, s in enumerate(slow):
    s.settimeout(30)
    try:
        data = s.recv(512)
    except ConnectionResetError:
        data = b""
    except OSError as e:
        sys.exit(f"slow connection {i} still open after 30 s more: {e}")
    if data:
        sys.exit(f"slow connection {i} was answered: {data[:200]!r}")
print(f"200 slow connections closed unanswered; /status and /check answered meanwhile")
reply = ask("/status")
if not reply.startswith("HTTP/1.1 200"):
    sys.exit(f"/status afterwards got {reply[:200]!r}")
PY
kill -0 "$helper" 2>/dev/null || fail "hxntfs ended: $(tail -n 5 "$work/output.txt")"
say "passed"
