#!/usr/bin/env bash
# HX-Orchestrator.exe under wine as the Windows service HXAsyncOrchestrator, against the real
# broker (wine's sockets are the machine's), asked from the Linux side. ctest of the Windows tree
# runs it in its wine prefix with its wineserver running (scripts/test.sh's Windows part):
#
#   win-orchestrator-test.sh BUILD_DIR
#
# The program registers itself (/registerService) with the command line the control panel gives
# it ("start", its config.yaml in the program folder) and the OS layer's service registry
# (hx-os-tool) starts it through wine's service control manager. A tenant's virtual host and work
# queue are made on the test broker through its management API (HX_TEST_RABBIT_HTTP), a message is
# published there, and the orchestrator's dedicated worker group hands it to its PHP worker. wine
# cannot start a Linux program, so `php.bin` is a Windows stand-in of
# orchestrator/app/testdata/recording_worker.php (hx-php-worker-standin.exe as php.exe), which
# records the message it was handed beside itself (handled.log: the service's environment is the
# service manager's, so no variable of this script reaches it). Its management server holds up
# against hostile clients (the Linux build's hx-hostile-probe). Then the service stops on the registry's stop request and is
# removed again, as is the virtual host.
#
# Skips (exit 77) when the broker is not there; fails then in CI. Every wait is bounded and says what it saw last.
set -euo pipefail
build=$(cd "$1" && pwd)
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/orchestrator-test
name=HXAsyncOrchestrator
last=""

say() { printf '[win-orchestrator-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/logs/* "$work"/*.txt "$work"/programs/handled.log; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
[[ -n ${HX_TEST_AMQP:-} && -n ${HX_TEST_RABBIT_HTTP:-} ]] ||
  skip "HX_TEST_AMQP and HX_TEST_RABBIT_HTTP name no broker"
need_hostile_probe
# The management API: user, password and address of HX_TEST_RABBIT_HTTP.
api_userinfo=${HX_TEST_RABBIT_HTTP#*://}
api_userinfo=${api_userinfo%@*}
api_url=${HX_TEST_RABBIT_HTTP%%://*}://${HX_TEST_RABBIT_HTTP##*@}
api() {  # api METHOD PATH [BODY]
  curl -sS -f -m 10 -u "$api_userinfo" -X "$1" -H 'content-type: application/json' \
    ${3:+-d "$3"} "$api_url/api$2"
}

tenant="wintest-$$-$RANDOM"
vhost="hx-server-$tenant"
queue=win-jobs
cleanup() {
  set +e
  [[ $(state "$name") == running ]] && registry stop "$name" >/dev/null
  for _ in $(seq 60); do [[ $(state "$name") == running ]] || break; sleep 0.5; done
  wine "$work/programs/HX-Orchestrator.exe" /unregisterService </dev/null >/dev/null 2>&1
  api DELETE "/vhosts/$vhost" >/dev/null 2>&1
}
trap cleanup EXIT

remove_left_over "$name"
rm -rf "$work"
mkdir -p "$work"/{programs,logs,data}
cp "$build/orchestrator/app/HX-Orchestrator.exe" "$work/programs/"
cp "$build/orchestrator/hx-php-worker-standin.exe" "$work/programs/php.exe"

amqp_user=${HX_TEST_AMQP#*://}
amqp_user=${amqp_user%%:*}
api PUT "/vhosts/$vhost" >/dev/null || fail "make the virtual host $vhost"
api PUT "/permissions/$vhost/$amqp_user" '{"configure":".*","write":".*","read":".*"}' >/dev/null ||
  fail "permissions on $vhost"
api PUT "/queues/$vhost/$queue" '{"durable":true}' >/dev/null || fail "make the queue $queue"

port=$(free_port)
cat >"$work/programs/config.yaml" <<YAML
log:
  level: debug
  path: '$(win "$work/logs")'
php:
  bin: '$(win "$work/programs/php.exe")'
scheduler:
  path: '$(win "$work/data")'
  interval: 200ms
rabbitmq:
  amqp:
    addr: $HX_TEST_AMQP
  api:
    addr: $api_url
    auth:
      user: ${api_userinfo%%:*}
      password: ${api_userinfo#*:}
management:
  enabled: true
  host: 127.0.0.1:$port
workers:
  jobs:
    type: dedicated
    tenant: $tenant
    amount: 1
    restart:
      delay: 1s
    source: '$(win "$root_dir/orchestrator/app/testdata/recording_worker.php")'
    message:
      queue: $queue
YAML

wine "$work/programs/HX-Orchestrator.exe" /registerService "/displayName=Harbex $name" \
  /startup=manual start </dev/null >"$work/register.txt" 2>&1 || fail "/registerService"
wait_for 30 "$name registered and stopped" in_state "$name" stopped
registry start "$name" >/dev/null || fail "start $name: $(registry start "$name")"
wait_for 60 "$name running" in_state "$name" running
wait_for 60 "the management port answers" curl -sS -m 5 -o /dev/null "http://127.0.0.1:$port/"

api POST "/exchanges/$vhost/amq.default/publish" \
  "{\"properties\":{\"message_id\":\"win-1\",\"delivery_mode\":2},\"routing_key\":\"$queue\",\"payload\":\"hello from linux\",\"payload_encoding\":\"string\"}" \
  >"$work/publish.txt" || fail "publish"
grep -q '"routed":true' "$work/publish.txt" || fail "the message was not routed: $(cat "$work/publish.txt")"
handled() {
  [[ -f $work/programs/handled.log ]] || return 1
  tr -d '\r' <"$work/programs/handled.log" | grep -E '^win-1 (hello from linux|aGVsbG8gZnJvbSBsaW51eA==)$' 
}
wait_for 90 "the worker handed the message" handled
say "the worker recorded: $last"
hold_up orchestrator-management "$port" "$work/programs/HX-Orchestrator.exe"

registry stop "$name" >/dev/null || fail "stop $name"
wait_for 60 "$name stopped" in_state "$name" stopped
wine "$work/programs/HX-Orchestrator.exe" /unregisterService </dev/null >/dev/null 2>&1 ||
  fail "/unregisterService"
wait_for 30 "$name removed" gone "$name"
say "passed"
