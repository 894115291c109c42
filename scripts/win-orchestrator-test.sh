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
# service manager's, so no variable of this script reaches it), and the worker script path it
# was handed beside it (handled.log.source). In the first run its management server holds up
# against hostile clients (the Linux build's hx-hostile-probe). Then the service stops on the registry's stop
# request, and starts and stops a second time, and is removed again, as is the virtual host.
#
# Everything sits in an install folder with non-ASCII letters (wine-services.sh's
# install_folder): the program, its configuration (given with -c), its log folder, its scheduler
# folder and the worker scripts (base_src_path). The first run makes the log, the scheduler's
# store and its lock file, the second reads them; the log is set aside at each stop (a rotation).
# At the end each folder holds its files at their real names and no mis-encoded twin.
#
# Skips (exit 77) when the broker is not there; fails then in CI. Every wait is bounded and says what it saw last.
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/orchestrator-test
name=HXAsyncOrchestrator
last=""

say() { printf '[win-orchestrator-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$inst"/logs/* "$work"/*.txt "$inst"/programs/handled.log*; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
inst=$(install_folder "$work")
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
  wine_run "$inst/programs/HX-Orchestrator.exe" /unregisterService </dev/null >/dev/null 2>&1
  api DELETE "/vhosts/$vhost" >/dev/null 2>&1
}
trap cleanup EXIT

remove_left_over "$name"
rm -rf "$work"
programs=$inst/programs
settings=$inst/Einstellungen-設定
scripts=$inst/Quellen-源
mkdir -p "$programs" "$inst/logs" "$settings" "$scripts/Scripts/Async"
cp "$build/orchestrator/app/HX-Orchestrator.exe" "$programs/"
cp "$build/orchestrator/hx-php-worker-standin.exe" "$programs/php.exe"
echo '<?php // played by php.exe, the stand-in' >"$scripts/Scripts/Async/aufnahme-ü.php"

amqp_user=${HX_TEST_AMQP#*://}
amqp_user=${amqp_user%%:*}
api PUT "/vhosts/$vhost" >/dev/null || fail "make the virtual host $vhost"
api PUT "/permissions/$vhost/$amqp_user" '{"configure":".*","write":".*","read":".*"}' >/dev/null ||
  fail "permissions on $vhost"
api PUT "/queues/$vhost/$queue" '{"durable":true}' >/dev/null || fail "make the queue $queue"

port=$(free_port)
cat >"$settings/config.yaml" <<YAML
log:
  level: debug
  path: '$(win "$inst/logs")'
php:
  bin: '$(win "$programs/php.exe")'
base_src_path: '$(win "$scripts")'
scheduler:
  path: '$(win "$inst/Planer-Ωδή")'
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
    source: 'Scripts/Async/aufnahme-ü.php'
    message:
      queue: $queue
YAML

wine_run "$programs/HX-Orchestrator.exe" /registerService "/displayName=Harbex $name" \
  /startup=manual start -c "$(win "$settings/config.yaml")" </dev/null >"$work/register.txt" 2>&1 ||
  fail "/registerService"
wait_for 30 "$name registered and stopped" in_state "$name" stopped

handled() {  # handled ID: the worker recorded the message ID
  [[ -f $programs/handled.log ]] || return 1
  tr -d '\r' <"$programs/handled.log" | grep -E "^$1 (hello from linux|aGVsbG8gZnJvbSBsaW51eA==)\$"
}
for run in 1 2; do
  registry start "$name" >/dev/null || fail "start $name (run $run): $(registry start "$name")"
  wait_for 60 "$name running (run $run)" in_state "$name" running
  wait_for 60 "the management port answers (run $run)" curl -sS -m 5 -o /dev/null "http://127.0.0.1:$port/"
  api POST "/exchanges/$vhost/amq.default/publish" \
    "{\"properties\":{\"message_id\":\"win-$run\",\"delivery_mode\":2},\"routing_key\":\"$queue\",\"payload\":\"hello from linux\",\"payload_encoding\":\"string\"}" \
    >"$work/publish.txt" || fail "publish"
  grep -q '"routed":true' "$work/publish.txt" || fail "the message was not routed: $(cat "$work/publish.txt")"
  wait_for 90 "the worker handed the message (run $run)" handled "win-$run"
  say "the worker recorded: $last"
  if ((run == 1)); then
    hold_up orchestrator-management "$port" "$programs/HX-Orchestrator.exe"
  fi
  registry stop "$name" >/dev/null || fail "stop $name (run $run)"
  wait_for 60 "$name stopped (run $run)" in_state "$name" stopped
done

# php.exe was handed the worker script at its real path.
want_script="$(win "$scripts")\Scripts\Async\aufnahme-ü.php"
got_script=$(tr -d '\r' <"$programs/handled.log.source" | sort -u)
[[ $got_script == "$want_script" ]] || fail "the worker was handed '$got_script', not '$want_script'"
# Each run's log, set aside at its stop (log-<time>.json), and the one opened then.
set_aside=("$inst"/logs/log-*.json)
((${#set_aside[@]} == 2)) || fail "the log folder holds ${#set_aside[@]} set-aside logs, not 2"
grep -q "Error while" "${set_aside[@]}" && fail "a run logged an error: $(grep -h "Error while" "${set_aside[@]}")"
only_entries "$inst/logs" log.json 'log-*.json'
[[ -n $(ls -A "$inst/Planer-Ωδή") ]] || fail "the scheduler folder is empty"
only_entries "$inst" programs logs Einstellungen-設定 Quellen-源 Planer-Ωδή
only_entries "$programs" HX-Orchestrator.exe php.exe handled.log handled.log.source
only_path "$work/Prögramme" "Härbex-ÄÖÜß/Ωmega-資料"
only_entries "$work" Prögramme register.txt publish.txt

wine_run "$programs/HX-Orchestrator.exe" /unregisterService </dev/null >/dev/null 2>&1 ||
  fail "/unregisterService"
wait_for 30 "$name removed" gone "$name"
say "passed"
