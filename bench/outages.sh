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
# port (scripts/servers.sh cut), removed afterwards.
#
# Scenarios:
#   orchestrator-management-close  the broker's management API closes the program's connection
#   orchestrator-broker-restart    the broker stops cleanly and starts again
#   orchestrator-port-cut          the broker's AMQP port answers resets for 10 s (root and
#                                  nft)
#   networker-etcd-restart         the scanner (a messenger, a maestro node and the networker it
#                                  starts) while etcd stops cleanly and starts again; recovery:
#                                  until a file made after the restart is stored as a job
#   maestro-lease-loss             etcd revokes the maestro node's lease: the node ends, is started
#                                  again (as its service manager would) and its network is claimed
#                                  anew; recovery: until the new claim. The new run scans the
#                                  share again: its SCAN items of files already reported are
#                                  not counted as duplicates
#   messenger-etcd-restart         the same cluster through an etcd restart; recovery: until a
#                                  folder added after the restart is published by the messenger
#   messenger-mongo-restart        the messenger's MongoDB-wire server stops until the messenger
#                                  has felt it (a failed network pass, a refused event), then starts
#   messenger-mongo-outage         the same server stays away HX_OUTAGE_DOWN seconds (60 by
#                                  default) under a 1 s heartbeat: events taken while it was away
#                                  (and how late after it went the last one was), the first refusal,
#                                  the events refused and lost, and when events were taken again
#   messenger-memcached-restart    its memcached restarts under HTTP posts
#   hxntfs-mongo-restart           the realtime indexer's MongoDB-wire server stops until a pass
#                                  failed to load, then starts
#   hxntfs-push-down               the indexer's push target goes off its port and comes back
#
# The messenger and hxntfs scenarios are driven by their outage integration tests, which hold
# the load themselves (one event every 20 ms, each sent again until taken; new files in the
# indexer's folder before, during and after the fault), run their own private servers and print
# the figures; of HX_OUTAGE_* only HX_OUTAGE_DOWN applies to them. The indexer runs in process
# there, so no scenario needs the NTFS helper's fixed port.
#
# The scanner scenarios load the share with RATE new files a second: "sent" counts the files,
# "handled" those stored as job items, "duplicates" the items (action and path) that came more
# than once.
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
cleanup() {
  cut_port off >/dev/null 2>&1
  stop_scanner
  [[ -n ${SERVERS_STARTED:-} ]] && servers stop rabbitmq >/dev/null 2>&1
  [[ -n ${SCANNER_SERVERS:-} ]] && servers stop etcd mongo memcached >/dev/null 2>&1
  rm -rf "$BUILD/servers-$INSTANCE"
  [[ -z ${HX_KEEP:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT

# --- the private broker ----------------------------------------------------------------------

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }
# free_port: a port nothing answers on, never one this script picked before (it runs in a
# subshell, so the pick is kept in a file).
free_port() {
  local p
  while :; do
    p=$((30000 + RANDOM % 30000))
    grep -qw "$p" "$WORK/ports" 2>/dev/null && continue
    port_open "$p" || { echo "$p" >>"$WORK/ports"; echo "$p"; return; }
  done
}
AMQP_PORT=$(free_port) HTTP_PORT=$(free_port) DIST_PORT=$(free_port)
ETCD_PORT=$(free_port) ETCD_PEER_PORT=$(free_port) MONGO_PORT=$(free_port) MEMCACHED_PORT=$(free_port)
servers() {
  HX_BUILD_DIR="$BUILD" HX_SERVERS_INSTANCE="$INSTANCE" HX_AMQP_PORT=$AMQP_PORT \
    HX_RABBIT_HTTP_PORT=$HTTP_PORT HX_RABBIT_DIST_PORT=$DIST_PORT HX_ETCD_PORT=$ETCD_PORT \
    HX_ETCD_PEER_PORT=$ETCD_PEER_PORT HX_MONGO_PORT=$MONGO_PORT HX_MEMCACHED_PORT=$MEMCACHED_PORT \
    "$ROOT/scripts/servers.sh" "$@"
}
API="http://$HOST:$HTTP_PORT/api"
api() { curl -sf -u guest:guest -H content-type:application/json "$@"; }
escape() { jq -rn --arg v "$1" '$v|@uri'; }

# cut_port on|off: resets on the instance's AMQP port, in both directions, and nothing else.
cut_port() {
  if [[ $1 == on ]]; then servers cut rabbitmq; else servers uncut rabbitmq; fi 2>>"$WORK/servers.log"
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

# --- the scanner -----------------------------------------------------------------------------

SCANNER_PIDS=()
stop_scanner() {
  local p
  for p in "${SCANNER_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${SCANNER_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  SCANNER_PIDS=()
}
etcd_json() { etcdctl --endpoints="$SCANNER_ETCD" get "$1" -w json 2>/dev/null; }
seed() { "$BUILD/scanner/maestro/hx-demo-seed" "$@"; }
# stored_items <tenant>: "<action> <full path>" for every item stored as a job (the networker
# reports Windows paths); stored_names <tenant>: the file name of each.
stored_items() { seed --items "$SCANNER_MONGO" "$1" 2>/dev/null; }
stored_names() { stored_items "$1" | sed 's|.*[\\/]||'; }
delivered() { stored_names "$1" | grep -qx -- "$2"; }
claim_revision() { etcd_json "/services/nss/networker/nodes/$1" | jq -r '.kvs[0].create_revision // empty'; }
claimed() { [[ -n $(claim_revision "$1") ]]; }
claimed_anew() { local r; r=$(claim_revision "$1"); [[ -n $r && $r != "$2" ]]; }
published_in_etcd() { [[ -n $(etcd_json "/services/event-api/data/networks/$1" | jq -r '.kvs[0].key // empty') ]]; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
launch_maestro() {
  setsid "$BUILD/scanner/maestro/cmd/maestro" start -id "$1" -config "$2" >>"$3" 2>&1 </dev/null &
  MAESTRO_PID=$!
  SCANNER_PIDS+=("$MAESTRO_PID")
}
# until_true <seconds> <command...>
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.2
  done
}

TOKEN=$(printf 'b%.0s' {1..64})  # the messenger takes tokens of 64 characters or more
run_scanner() {
  local scenario=$1 dir="$WORK/$1"
  mkdir -p "$dir/share" "$dir/logs"
  local tenant="bench_$$_$RANDOM" net
  net=$(seed "$SCANNER_MONGO" "$tenant" "$dir/share") ||
    { printf '%-34s skipped: the MongoDB-wire server refused the seed\n' "$scenario"; return; }
  cat >"$dir/messenger.yaml" <<EOF
max_workers: 2
log: {level: info, path: $dir/logs, filename: messenger.json}
server:
  grpc: {addr: $HOST:$(free_port), auth: {token: $TOKEN}}
  http: {addr: $HOST:$(free_port), threshold: 100, auth: {token: $TOKEN}}
orchestrator: etcd
services:
  memcache: {servers: [$SCANNER_MEMCACHED]}
  mongodb: {addr: "$SCANNER_MONGO"}
  etcd: {endpoints: [$SCANNER_ETCD]}
storage:
  reader: {network: {ttl: 1}}
EOF
  cat >"$dir/networker.yaml" <<EOF
store: memory
warmup: skip
watch_strategy: polling
log: {level: info, path: $dir/logs, filename: networker.json}
etcd: {endpoints: [$SCANNER_ETCD]}
EOF
  cat >"$dir/maestro.yaml" <<EOF
startup: {max_wait: 1s, min_nodes: 1}
reassign: {grace_period: 3s}
spawn_retry: {delay: 1s, attempts: 5}
log: {level: info, path: $dir/logs, filename: maestro.json}
networker: {bin_path: $BUILD/scanner/networker/cmd/networker, config_path: $dir/networker.yaml}
etcd: {endpoints: [$SCANNER_ETCD]}
EOF
  setsid "$BUILD/messenger/messenger" run -config "$dir/messenger.yaml" >"$dir/messenger.out" 2>&1 </dev/null &
  SCANNER_PIDS+=($!)
  launch_maestro node-a "$dir/maestro.yaml" "$dir/maestro.out"
  if ! until_true 60 claimed "$net"; then
    printf '%-34s skipped: the network was not claimed in 60 s\n' "$scenario"
    stop_scanner
    seed --drop "$SCANNER_MONGO" "$tenant"
    return
  fi
  local claimed
  claimed=$(claim_revision "$net")
  # The load: RATE new files a second, each name on a line of `published` once it is written.
  : >"$dir/published"
  (
    n=0 end=$((SECONDS + SECONDS_RUN))
    while ((SECONDS < end)); do
      for ((i = 0; i < RATE; i++)); do
        echo "$n" >"$dir/share/load-$n.txt" && echo "load-$n.txt" >>"$dir/published"
        n=$((n + 1))
      done
      sleep 1
    done
  ) &
  local load=$! injected=ok recovery=none t0
  sleep "$FAULT_AT"
  t0=$EPOCHREALTIME
  case $scenario in
    networker-etcd-restart)
      if servers restart etcd >/dev/null 2>&1; then
        echo marker >"$dir/share/after-restart.txt"
        until_true 120 delivered "$tenant" after-restart.txt && recovery=$(since "$t0")
      else
        injected=failed
      fi
      ;;
    messenger-etcd-restart)
      if servers restart etcd >/dev/null 2>&1; then
        mkdir -p "$dir/second"
        local second
        second=$(seed "$SCANNER_MONGO" "$tenant" "$dir/second" 2>/dev/null | tail -1)
        until_true 120 published_in_etcd "$second" && recovery=$(since "$t0")
      else
        injected=failed
      fi
      ;;
    maestro-lease-loss)
      local lease
      # Read as text: jq would round the 64-bit id.
      lease=$(etcd_json /services/nss/maestro/nodes/node-a | grep -o '"lease":[0-9]*' | cut -d: -f2)
      if [[ -n $lease ]] &&
        etcdctl --endpoints="$SCANNER_ETCD" lease revoke "$(printf '%x' "$lease")" >/dev/null 2>&1; then
        # The node ends; its service manager starts it again.
        local old=$MAESTRO_PID
        until_true 30 bash -c "! kill -0 $old 2>/dev/null || grep -q Z /proc/$old/stat"
        wait "$old" 2>/dev/null
        launch_maestro node-a "$dir/maestro.yaml" "$dir/maestro.out"
        until_true 120 claimed_anew "$net" "$claimed" && recovery=$(since "$t0")
      else
        injected=failed
      fi
      ;;
  esac
  wait "$load"
  local published handled=0 end
  published=$(wc -l <"$dir/published")
  end=$((SECONDS + 120))
  while ((SECONDS < end)); do
    handled=$(stored_names "$tenant" | sort -u | comm -12 - <(sort -u "$dir/published") | wc -l)
    ((handled >= published)) && break
    sleep 1
  done
  stop_scanner
  local items lost duplicates
  items=$(stored_items "$tenant")
  lost=$(comm -23 <(sort -u "$dir/published") <(sed 's|.*[\\/]||' <<<"$items" | sort -u) | wc -l)
  duplicates=$(sort <<<"$items" | uniq -d -c | awk '{ d += $1 - 1 } END { print d + 0 }')
  printf '%-34s %6s %9s %8s %6s %10s %9s  %s\n' "$scenario" "$published" \
    "$(awk -v p="$published" -v s="$SECONDS_RUN" 'BEGIN { printf "%.1f", p / s }')" "$handled" \
    "$lost" "$duplicates" "$recovery" "fault $injected"
  seed --drop "$SCANNER_MONGO" "$tenant"
}

ALL=(orchestrator-management-close orchestrator-broker-restart orchestrator-port-cut
  networker-etcd-restart maestro-lease-loss messenger-etcd-restart messenger-mongo-restart
  messenger-mongo-outage messenger-memcached-restart hxntfs-mongo-restart hxntfs-push-down)
(($#)) && ALL=("$@")

for tool in curl jq php; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: skipped"; exit 0; }
done
HX_JOBS="${HX_JOBS:-4}" "$ROOT/scripts/build.sh" HX-Orchestrator messenger maestro networker \
  hx-demo-seed hx_messenger_e2e_it_test hx_ntfshelper_sync_it_test >/dev/null 2>&1 ||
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
        { [[ $(id -u) -ne 0 ]] || ! command -v nft >/dev/null; }; then
        printf '%-34s skipped: needs root and nft\n' "$scenario"
        continue
      fi
      run_orchestrator "$scenario"
      ;;
    networker-etcd-restart | maestro-lease-loss | messenger-etcd-restart)
      command -v etcdctl >/dev/null || { printf '%-34s skipped: etcdctl is missing\n' "$scenario"; continue; }
      [[ ${SCANNER_SERVERS:-} == failed ]] && { printf '%-34s skipped: no private servers\n' "$scenario"; continue; }
      if [[ -z ${SCANNER_SERVERS:-} ]]; then
        # A port taken by someone else between the pick and the start: once more on others.
        SCANNER_SERVERS=1
        out=$(servers start etcd mongo memcached 2>"$WORK/servers.log") || {
          servers stop etcd mongo memcached >/dev/null 2>&1
          ETCD_PORT=$(free_port) ETCD_PEER_PORT=$(free_port) MONGO_PORT=$(free_port) MEMCACHED_PORT=$(free_port)
          out=$(servers start etcd mongo memcached 2>"$WORK/servers.log")
        } || {
          echo "the private etcd, MongoDB-wire or memcached server did not start: scanner scenarios skipped"
          cat "$WORK/servers.log"
          SCANNER_SERVERS=failed
          continue
        }
        SCANNER_ETCD=$(sed -n 's/^export HX_TEST_ETCD=//p' <<<"$out")
        SCANNER_MONGO=$(sed -n 's/^export HX_TEST_MONGO=//p' <<<"$out")
        SCANNER_MEMCACHED=$(sed -n 's/^export HX_TEST_MEMCACHED=//p' <<<"$out")
      fi
      run_scanner "$scenario"
      ;;
    messenger-mongo-restart)
      run_test_scenario "$scenario" "$BUILD/messenger/hx_messenger_e2e_it_test" \
        'MessengerOutageTest.EventsTakenThroughADatabaseRestartAreAllStored' ;;
    messenger-mongo-outage)
      HX_OUTAGE_DOWN_SECONDS="${HX_OUTAGE_DOWN:-60}" HX_OUTAGE_HEARTBEAT=1 \
        run_test_scenario "$scenario" "$BUILD/messenger/hx_messenger_e2e_it_test" \
        'MessengerHealthTest.WhileTheDatabaseIsAwayNewEventsAreRefusedWithinThreeTicks' ;;
    messenger-memcached-restart)
      run_test_scenario "$scenario" "$BUILD/messenger/hx_messenger_e2e_it_test" \
        'MessengerOutageTest.EventsPostedThroughAMemcachedRestartAreAllStored' ;;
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
