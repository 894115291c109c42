#!/usr/bin/env bash
# Outages: each program under a steady load while one of its servers goes away and comes back.
# Per scenario it prints the load held (published and handled per second), the items lost (must
# be 0), the duplicates and the seconds the program took to recover (as the program itself logs
# them). Prints figures; never fails.
#
#   bench/outages.sh [scenario...]      default: every scenario
#   HX_OUTAGE_SECONDS=40 HX_OUTAGE_RATE=20 HX_OUTAGE_FAULT_AT=10 bench/outages.sh
#
# Every server a scenario disturbs is a private instance that this script starts (through
# scripts/servers.sh with HX_SERVERS_INSTANCE, on free loopback ports of its own) and stops at
# the end; the shared test servers are never touched. A port is cut only for this instance's own
# port, with an nftables table (or iptables rules) of this script's own, removed afterwards.
#
# Scenarios:
#   orchestrator-management-close  the broker's management API closes the program's connection
#   orchestrator-broker-restart    the broker stops cleanly and starts again
#   orchestrator-port-cut          the broker's AMQP port answers resets for 10 s (root, nft or
#                                  iptables)
#   messenger-mongo-restart        the messenger's MongoDB-wire server stops until the messenger
#                                  has felt it (a failed network pass, a refused event), then starts
#   messenger-memcached-restart    its memcached restarts under HTTP posts
#   hxntfs-mongo-restart           the realtime indexer's MongoDB-wire server stops until a pass
#                                  failed to load, then starts
#   hxntfs-push-down               the indexer's push target goes off its port and comes back
#   networker-etcd-restart, maestro-lease-loss, messenger-etcd-restart
#                                  hooks for the other programs: each says it is not written yet
#
# The messenger and hxntfs scenarios are driven by their outage integration tests, which hold
# the load themselves (one event every 20 ms, each sent again until taken; new files in the
# indexer's folder before, during and after the fault), run their own private servers and print
# the figures; HX_OUTAGE_* do not apply to them. The indexer runs in process there, so no
# scenario needs the NTFS helper's fixed port.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
SECONDS_RUN="${HX_OUTAGE_SECONDS:-40}"
RATE="${HX_OUTAGE_RATE:-20}"
FAULT_AT="${HX_OUTAGE_FAULT_AT:-10}"
HOST=127.0.0.1

echo "date: $(date -u +%FT%TZ)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs) x $(nproc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
BUILD_TYPE=$(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)
echo "build type: $BUILD_TYPE"
[[ $BUILD_TYPE == Debug ]] && echo "warning: a Debug build; figures are not representative"
grep -q 'HX_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null &&
  echo "warning: a sanitizer build; figures are not representative"
echo "rabbitmq-server: $(dpkg-query -W -f '${Version}' rabbitmq-server 2>/dev/null)  php: $(php -r 'echo PHP_VERSION;' 2>/dev/null)"
echo "load: $RATE messages/s for ${SECONDS_RUN}s, fault at ${FAULT_AT}s"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/hx-outages.XXXXXX")
INSTANCE="bench-$$"
CUT_TABLE="hx_outage_$$"
cleanup() {
  cut_port off >/dev/null 2>&1
  [[ -n ${SERVERS_STARTED:-} ]] && servers stop rabbitmq >/dev/null 2>&1
  rm -rf "$BUILD/servers-$INSTANCE"
  [[ -z ${HX_KEEP:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT

# --- the private broker ----------------------------------------------------------------------

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((30000 + RANDOM % 30000))
    port_open "$p" || { echo "$p"; return; }
  done
}
AMQP_PORT=$(free_port) HTTP_PORT=$(free_port) DIST_PORT=$(free_port)
servers() {
  HX_BUILD_DIR="$BUILD" HX_SERVERS_INSTANCE="$INSTANCE" HX_AMQP_PORT=$AMQP_PORT \
    HX_RABBIT_HTTP_PORT=$HTTP_PORT HX_RABBIT_DIST_PORT=$DIST_PORT "$ROOT/scripts/servers.sh" "$@"
}
API="http://$HOST:$HTTP_PORT/api"
api() { curl -sf -u guest:guest -H content-type:application/json "$@"; }
escape() { jq -rn --arg v "$1" '$v|@uri'; }

# cut_port on|off: resets on the instance's AMQP port, in both directions, and nothing else.
cut_port() {
  if command -v nft >/dev/null; then
    if [[ $1 == on ]]; then
      nft -f - <<EOF
table inet $CUT_TABLE {
  chain out {
    type filter hook output priority 0;
    ip daddr $HOST tcp dport $AMQP_PORT reject with tcp reset
    ip saddr $HOST tcp sport $AMQP_PORT reject with tcp reset
  }
}
EOF
    else
      nft delete table inet "$CUT_TABLE" 2>/dev/null || true
    fi
  elif command -v iptables >/dev/null; then
    local op=-I
    [[ $1 == off ]] && op=-D
    iptables "$op" OUTPUT -p tcp -d "$HOST" --dport "$AMQP_PORT" -j REJECT --reject-with tcp-reset
    iptables "$op" OUTPUT -p tcp -s "$HOST" --sport "$AMQP_PORT" -j REJECT --reject-with tcp-reset
  else
    return 1
  fi
}

# --- one orchestrator run --------------------------------------------------------------------

# publish_load <vhost> <queue> <file>: RATE messages a second for SECONDS_RUN seconds through the
# management API, each id on a line of <file> once the broker routed it (a publication refused
# during the outage is not counted: nobody was told it was taken).
publish_load() {
  local vhost=$1 queue=$2 out=$3 n=0 end=$((SECONDS + SECONDS_RUN)) ev
  ev=$(escape "$vhost")
  while ((SECONDS < end)); do
    local t0=$EPOCHREALTIME
    for ((i = 0; i < RATE; i++)); do
      local id="b-$n"
      n=$((n + 1))
      api -X POST "$API/exchanges/$ev/amq.default/publish" -d "{\"properties\":{\"message_id\":\"$id\",\"delivery_mode\":2},\"routing_key\":\"$queue\",\"payload\":\"load\",\"payload_encoding\":\"string\"}" 2>/dev/null |
        grep -q '"routed":true' && echo "$id" >>"$out"
    done
    # the rest of the second
    local left
    left=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { d = 1 - (b - a); print (d > 0 ? d : 0) }')
    sleep "$left"
  done
}

# inject <scenario> <vhost>
inject() {
  case $1 in
    orchestrator-management-close)
      # The broker lists a new connection after a while: try for 20 s.
      local end=$((SECONDS + 20)) closed=0 c
      while ((closed == 0 && SECONDS < end)); do
        while read -r c; do
          [[ -n $c ]] && api -X DELETE "$API/connections/$(escape "$c")" >/dev/null && closed=1
        done < <(api "$API/vhosts/$(escape "$2")/connections" | jq -r '.[].name')
        ((closed)) || sleep 0.5
      done
      ((closed))
      ;;
    orchestrator-broker-restart) servers restart rabbitmq >/dev/null 2>&1 ;;
    orchestrator-port-cut)
      cut_port on || return 1
      sleep 10
      cut_port off
      ;;
  esac
}

run_orchestrator() {
  local scenario=$1 dir="$WORK/$1"
  mkdir -p "$dir"
  local tenant="bench-$$-$RANDOM" queue=jobs
  local vhost="hx-server-$tenant" ev
  ev=$(escape "$vhost")
  api -X PUT "$API/vhosts/$ev" >/dev/null &&
    api -X PUT "$API/permissions/$ev/guest" -d '{"configure":".*","write":".*","read":".*"}' >/dev/null &&
    api -X PUT "$API/queues/$ev/$queue" -d '{"durable":true,"auto_delete":false,"arguments":{}}' >/dev/null ||
    { printf '%-34s skipped: the broker refused the vhost or queue\n' "$scenario"; return; }
  cat >"$dir/config.yaml" <<EOF
log:
  level: info
  path: $dir/logs
php:
  bin: $(command -v php)
scheduler:
  path: $dir/data
rabbitmq:
  amqp:
    addr: amqp://guest:guest@$HOST:$AMQP_PORT
  api:
    addr: http://$HOST:$HTTP_PORT
    auth:
      user: guest
      password: guest
workers:
  jobs:
    type: dedicated
    tenant: $tenant
    amount: 4
    source: $ROOT/orchestrator/app/testdata/recording_worker.php
    message:
      queue: $queue
EOF
  : >"$dir/published" && : >"$dir/handled"
  HX_WORKER_LOG="$dir/handled" setsid "$BUILD/orchestrator/app/HX-Orchestrator" --config "$dir/config.yaml" start \
    >"$dir/output.txt" 2>&1 </dev/null &
  local program=$!
  publish_load "$vhost" "$queue" "$dir/published" &
  local load=$!
  sleep "$FAULT_AT"
  local injected=ok
  inject "$scenario" "$vhost" || injected=failed
  wait "$load"
  # The program is back (or three minutes pass), then everything published is handled (or two
  # more minutes pass).
  local end=$((SECONDS + 180)) published handled
  while [[ $injected == ok ]] && ((SECONDS < end)) &&
    ! grep -q "AMQP connection to vhost $vhost re-established" "$dir/output.txt"; do
    sleep 1
  done
  end=$((SECONDS + 120))
  published=$(wc -l <"$dir/published")
  while ((SECONDS < end)); do
    handled=$(cut -d' ' -f1 "$dir/handled" | sort -u | comm -12 - <(sort -u "$dir/published") | wc -l)
    ((handled >= published)) && break
    sleep 1
  done
  kill -TERM "$program" 2>/dev/null
  wait "$program" 2>/dev/null
  local unique lines lost recovery
  unique=$(cut -d' ' -f1 "$dir/handled" | sort -u | wc -l)
  lines=$(wc -l <"$dir/handled")
  lost=$(comm -23 <(sort -u "$dir/published") <(cut -d' ' -f1 "$dir/handled" | sort -u) | wc -l)
  recovery=$(grep -m1 "AMQP connection to vhost $vhost re-established" "$dir/output.txt" |
    sed -n 's/.*attempt(s), \([0-9.]*\)s after.*/\1/p')
  printf '%-34s %6s %9s %8s %6s %10s %9s  %s\n' "$scenario" "$published" \
    "$(awk -v p="$published" -v s="$SECONDS_RUN" 'BEGIN { printf "%.1f", p / s }')" "$unique" \
    "$lost" "$((lines - unique))" "${recovery:-none}" "fault $injected"
  api -X DELETE "$API/vhosts/$ev" >/dev/null
}

# run_test_scenario <scenario> <test binary> <gtest filter>: the figures its "[outage]" lines
# give, and whether its checks (nothing lost, duplicates only where allowed) passed.
run_test_scenario() {
  local scenario=$1 binary=$2 filter=$3 out="$WORK/$1.txt"
  if [[ ! -x $binary ]]; then
    printf '%-34s skipped: %s is not built\n' "$scenario" "$binary"
    return
  fi
  "$binary" --gtest_filter="$filter" >"$out" 2>&1
  local rc=$? figures verdict="checks passed"
  figures=$(grep -h '^\[outage\]' "$out" | sed 's/^\[outage\] //' | paste -sd ';' -)
  if grep -q '^\[  SKIPPED \]' "$out"; then
    verdict="skipped: $(grep -m1 -A1 'Skipped' "$out" | tail -1)"
  elif ((rc != 0)); then
    verdict="checks FAILED (HX_KEEP=1 keeps $out)"
  fi
  printf '%-34s %s [%s]\n' "$scenario" "${figures:-no figures}" "$verdict"
}

not_yet() {
  printf '%-34s skipped: scenario not written yet (%s)\n' "$1" "$2"
}

ALL=(orchestrator-management-close orchestrator-broker-restart orchestrator-port-cut
  networker-etcd-restart maestro-lease-loss messenger-etcd-restart messenger-mongo-restart
  messenger-memcached-restart hxntfs-mongo-restart hxntfs-push-down)
(($#)) && ALL=("$@")

for tool in curl jq php; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: skipped"; exit 0; }
done
HX_JOBS="${HX_JOBS:-4}" "$ROOT/scripts/build.sh" HX-Orchestrator hx_messenger_e2e_it_test \
  hx_ntfshelper_sync_it_test >/dev/null 2>&1 ||
  { echo "build failed: skipped"; exit 0; }

printf '%-34s %6s %9s %8s %6s %10s %9s\n' scenario sent "sent/s" handled lost duplicates recover_s
for scenario in "${ALL[@]}"; do
  case $scenario in
    orchestrator-*)
      if [[ -z ${SERVERS_STARTED:-} ]]; then
        servers start rabbitmq >/dev/null 2>"$WORK/servers.log" ||
          { echo "the private broker did not start: orchestrator scenarios skipped"; cat "$WORK/servers.log"; continue; }
        SERVERS_STARTED=1
      fi
      if [[ $scenario == orchestrator-port-cut ]] &&
        { [[ $(id -u) -ne 0 ]] || ! command -v nft >/dev/null && ! command -v iptables >/dev/null; }; then
        printf '%-34s skipped: needs root and nft or iptables\n' "$scenario"
        continue
      fi
      run_orchestrator "$scenario"
      ;;
    networker-* | maestro-*) not_yet "$scenario" "etcd restart and lost lease; scanner" ;;
    messenger-mongo-restart)
      run_test_scenario "$scenario" "$BUILD/messenger/hx_messenger_e2e_it_test" \
        'MessengerOutageTest.EventsTakenThroughADatabaseRestartAreAllStored' ;;
    messenger-memcached-restart)
      run_test_scenario "$scenario" "$BUILD/messenger/hx_messenger_e2e_it_test" \
        'MessengerOutageTest.EventsPostedThroughAMemcachedRestartAreAllStored' ;;
    messenger-*) not_yet "$scenario" "etcd restart; messenger" ;;
    hxntfs-mongo-restart)
      run_test_scenario "$scenario" "$BUILD/ntfshelper/sync/hx_ntfshelper_sync_it_test" \
        'Outages/IndexerOutageTest.*/DatabaseRestart' ;;
    hxntfs-push-down)
      run_test_scenario "$scenario" "$BUILD/ntfshelper/sync/hx_ntfshelper_sync_it_test" \
        'Outages/IndexerOutageTest.*/PushTargetDown' ;;
    *) printf '%-34s unknown scenario\n' "$scenario" ;;
  esac
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
