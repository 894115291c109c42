#!/usr/bin/env bash
# The messenger's HTTP event API under wine: HX-EventsApi.exe in the console, against a private
# etcd, MongoDB-wire server and memcached of this script's own (one of the paths below would
# empty a whole memcached server if it ever reached one). ctest of the Windows tree runs it:
#
#   win-messenger-token-test.sh BUILD_DIR
#
# Token paths that are no request token (CR/LF followed by memcached commands, a plain key name,
# wrong lengths) are answered 400 "Bad Request" three times over; memcached has been asked
# nothing meanwhile (its count of get commands stands), a canary key is still there and the key
# a command would have written is not; then an ordinary event is taken and its status read, and
# the program still runs. Then the API holds up against hostile clients (the Linux build's
# hx-hostile-probe), without the API token and with it. Skips (exit 77) when a server program is missing; fails then in CI.
# Every wait is bounded and says what it saw last.
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/messenger-token-test
last=""
pids=()

say() { printf '[win-messenger-token-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/logs/* "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
command -v memcached >/dev/null || skip "no memcached program"
command -v etcd >/dev/null || skip "no etcd program"
[[ -f $root/.tools/congodb/serve.mjs ]] || skip "no MongoDB-wire server (scripts/install-deps.sh)"
need_hostile_probe

trap end_started EXIT

rm -rf "$work"
mkdir -p "$work/logs"
cp "$build/messenger/HX-EventsApi.exe" "$work/"
private_etcd "$work"
private_mongo "$work"
mc_port=$(free_port)
memcached -u "$(id -un)" -l 127.0.0.1 -p "$mc_port" -m 16 >"$work/memcached.txt" 2>&1 &
pids+=($!)
# mc COMMAND: memcached's answer to one text-protocol command.
mc() {
  python3 - "$mc_port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode() + b"\r\nquit\r\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
sys.stdout.write(out.decode(errors="replace").replace("\r", ""))
PY
}
stat() { mc stats | awk -v k="$1" '$2 == k { print $3 }'; }
wait_for 30 "private memcached" mc version

token=$(printf "e%.0s" {1..64})
grpc=127.0.0.1:$(free_port)
http=127.0.0.1:$(free_port)
cat >"$work/config.yaml" <<YAML
max_workers: 2
log: {level: debug, path: '$(win "$work/logs")', filename: messenger.json}
server:
  grpc: {addr: $grpc, auth: {token: $token}}
  http: {addr: $http, threshold: 100, auth: {token: $token}}
orchestrator: etcd
services:
  memcache: {servers: [127.0.0.1:$mc_port]}
  mongodb: {addr: "$HX_TEST_MONGO"}
  etcd: {endpoints: [$ep]}
storage:
  reader: {network: {ttl: 1}}
  writer: {retry_interval: 1, max_retry: 2}
YAML
wine "$work/HX-EventsApi.exe" run -config "$(win "$work/config.yaml")" </dev/null \
  >"$work/messenger.txt" 2>&1 &
messenger=$!
pids+=($messenger)

auth=(-H "Authorization: Bearer $token")
get() { curl -s --path-as-is -m 10 "${auth[@]}" -w '\n%{http_code}' "http://$http$1"; }
answers() { local a; a=$(get /api/v1/networks) && [[ ${a##*$'\n'} == 200 ]] && echo "$a"; }
wait_for 90 "the messenger answers over HTTP" answers

canary=canary-$$-$RANDOM
injected=injected-$$-$RANDOM
[[ $(mc "set $canary 0 600 5"$'\r\n'"alive") == STORED* ]] || fail "setting the canary key"
uuid=0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b
paths=("x%0D%0Aset%20$injected%200%20600%202%0D%0Aok" "x%0D%0Adelete%20$canary"
  "x%0D%0Aflush_all" "$canary" "${uuid:1}" "${uuid}0" "0f8e2c1a-3b4d-4e5f-8a9b%0D%0A0c1d2e3f4a")
gets=$(stat cmd_get)
for round in 1 2 3; do
  for path in "${paths[@]}"; do
    answer=$(get "/api/v1/event/token/$path") || fail "no answer to the token path $path"
    [[ $answer == $'Bad Request\n400' ]] || fail "the token path $path (round $round) got: $answer"
  done
done
[[ $(stat cmd_get) == "$gets" ]] || fail "memcached was asked: cmd_get $gets before, $(stat cmd_get) after"
[[ $(mc "get $canary") == *alive* ]] || fail "the canary key is gone: $(mc "get $canary")"
[[ $(mc "get $injected") == END* ]] || fail "the injected key is there: $(mc "get $injected")"
say "${#paths[@]} token paths answered 400 three times over; memcached untouched"

answer=$(curl -s -m 10 "${auth[@]}" -H 'Content-Type: application/json' -w '\n%{http_code}' \
  -d '{"network_id":"5f1d7a2b9c3e4d5f6a7b8c9d","items":[{"action":1,"item_id":"a"}]}' \
  "http://$http/api/v1/event") || fail "no answer to an ordinary event"
[[ $answer =~ ^\{\"token\":\"([0-9a-f-]{36})\"\}$'\n'200$ ]] || fail "an ordinary event got: $answer"
request=${BASH_REMATCH[1]}
settled() {
  local a
  a=$(get "/api/v1/event/token/$request") && echo "$a" &&
    [[ $a == *'"status":"completed"'*$'\n'200 || $a == *'"status":"failed"'*$'\n'200 ]]
}
wait_for 60 "the ordinary event's status settled" settled
kill -0 "$messenger" 2>/dev/null || fail "the messenger ended: $(tail -n 5 "$work/messenger.txt")"
say "an ordinary event was taken and its status read ($(tr '\n' ' ' <<<"$last")); the messenger runs on"

# The event API holds up against hostile clients before authentication and after it.
http_port=${http##*:}
# Without the token a request is refused on its head (400), its body unread.
hold_up event-api "$http_port" "$work/HX-EventsApi.exe" /api/v1/networks /api/v1/event "" 400
hold_up event-api-token "$http_port" "$work/HX-EventsApi.exe" /api/v1/networks /api/v1/event \
  "Authorization: Bearer $token"
answers >/dev/null || fail "the messenger answers no ordinary request after the hostile clients"
say "passed"
