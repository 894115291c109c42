#!/usr/bin/env bash
# Test servers for the integration tests: etcd, memcached, RabbitMQ (management and AMQP 1.0
# plugins) and the MongoDB-wire server, each on loopback at its standard port, with its data
# under $HX_BUILD_DIR/servers (default build/servers).
#
#   scripts/servers.sh start [NAME...]   start what is not running, wait until each answers,
#                                        print exports
#   scripts/servers.sh env               print the exports only
#   scripts/servers.sh status [NAME...]  say for each server whether it answers and who started it
#   scripts/servers.sh stop [NAME...]    stop the servers this build tree's `start` started
#   scripts/servers.sh restart NAME...   stop and start again servers that `start` started here
#                                        (their data stays), wait until each answers, print
#                                        exports
#   scripts/servers.sh cut NAME...       cut the client port of each server on loopback: every
#                                        packet to or from it is answered with a reset, so open
#                                        connections break and new ones are refused, while the
#                                        server itself runs on (root and nftables; an nftables
#                                        table of this instance's own)
#   scripts/servers.sh uncut NAME...     take that cut away again
#
# A private instance (HX_SERVERS_INSTANCE=<name>) is a set of servers of its own, for tests that
# stop, restart or cut their servers: its data, logs and pid files are under servers-<name>/,
# its ports come from HX_ETCD_PORT, HX_ETCD_PEER_PORT, HX_MEMCACHED_PORT, HX_MONGO_PORT,
# HX_AMQP_PORT, HX_RABBIT_HTTP_PORT and HX_RABBIT_DIST_PORT (each required for the servers
# named), RabbitMQ runs as the node hx-<name>, and a port that something else already answers
# on is an error, never a server to reuse. Without HX_SERVERS_INSTANCE everything is as below.
#
# NAME is one of etcd, memcached, mongo, rabbitmq, proxy, proxyauth, display; without names, every
# server.
# proxy and proxyauth are HTTP proxies (tinyproxy, CONNECT to any port); proxyauth asks for
# Basic credentials, which HX_TEST_PROXY_AUTH carries in its URL. display is an X server (Xvfb)
# for the GUI tests on a display number it picks itself, HX_TEST_DISPLAY (":N"); it is never
# shared with another build tree.
#
# `start` and `env` print `export HX_TEST_...=...` lines on stdout (use with eval); everything
# else goes to stderr. A server that already answers on its port but was not started from this
# build tree is reused as it is and never stopped. Whatever `start` starts is recorded in a pid
# file under servers/, and `stop` only ever signals those pids.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
S="$BUILD/servers"

INSTANCE="${HX_SERVERS_INSTANCE:-}"
if [[ -n $INSTANCE ]]; then
  [[ $INSTANCE =~ ^[A-Za-z0-9_-]+$ ]] || { echo "HX_SERVERS_INSTANCE: letters, digits, - and _ only" >&2; exit 2; }
  S="$BUILD/servers-$INSTANCE"
fi

HOST=127.0.0.1
ETCD_PORT=2379 ETCD_PEER_PORT=2380
MEMCACHED_PORT=11211
MONGO_PORT=27017
AMQP_PORT=5672 RABBIT_HTTP_PORT=15672 EPMD_PORT=4369 RABBIT_DIST_PORT=
if [[ -n $INSTANCE ]]; then
  ETCD_PORT=${HX_ETCD_PORT:-} ETCD_PEER_PORT=${HX_ETCD_PEER_PORT:-}
  MEMCACHED_PORT=${HX_MEMCACHED_PORT:-} MONGO_PORT=${HX_MONGO_PORT:-}
  AMQP_PORT=${HX_AMQP_PORT:-} RABBIT_HTTP_PORT=${HX_RABBIT_HTTP_PORT:-}
  RABBIT_DIST_PORT=${HX_RABBIT_DIST_PORT:-}
fi
VHOST=hx-server-test
QUEUE=hx-test
PROXY_PORT=18888 PROXY_AUTH_PORT=18889
PROXY_USER=hxproxy PROXY_PASSWORD=hxproxy-test
SERVERS=(etcd memcached mongo rabbitmq proxy proxyauth display)

log() { printf '[servers] %s\n' "$*" >&2; }

# --- helpers ------------------------------------------------------------------------------

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

# wait_for <seconds> <command...>: runs the command until it succeeds or the time is up.
wait_for() {
  local t=$1; shift
  local end=$((SECONDS + t))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS >= end)) && return 1
    sleep 0.2
  done
}

# alive <name> <command-pattern>: the pid in <name>.pid runs and its command line matches, so a
# pid reused by an unrelated process is never taken for ours.
alive() {
  local f="$S/$1.pid" p
  [[ -f $f ]] || return 1
  p=$(<"$f")
  [[ $p =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$p/cmdline ]] || return 1
  [[ $(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) != Z ]] || return 1
  tr '\0' ' ' <"/proc/$p/cmdline" | grep -q -- "$2"
}

# stop_pid <name> <command-pattern> <grace-seconds>: SIGTERM, then SIGKILL after the grace.
stop_pid() {
  local name=$1 pattern=$2 grace=$3 p
  if alive "$name" "$pattern"; then
    p=$(<"$S/$name.pid")
    log "stopping $name (pid $p)"
    kill -TERM "$p" 2>/dev/null || true
    local end=$((SECONDS + grace))
    while alive "$name" "$pattern" && ((SECONDS < end)); do sleep 0.1; done
    if alive "$name" "$pattern"; then
      log "$name did not stop in ${grace}s: SIGKILL"
      kill -KILL "$p" 2>/dev/null || true
      wait_for 5 bash -c "! [[ -d /proc/$p ]] || [[ \$(awk '{print \$3}' /proc/$p/stat) == Z ]]" || true
    fi
  fi
  rm -f "$S/$name.pid"
}

as_root() { [[ $(id -u) -eq 0 ]]; }

rabbit_http() {
  curl -sf -u guest:guest -H content-type:application/json "$@"
}

# --- readiness ---------------------------------------------------------------------------

etcd_ready() { curl -sf "http://$HOST:$ETCD_PORT/health" | grep -q '"health":"true"'; }
memcached_ready() {
  exec 3<>"/dev/tcp/$HOST/$MEMCACHED_PORT" || return 1
  printf 'version\r\n' >&3
  local line
  read -r -t 2 line <&3 || { exec 3>&-; return 1; }
  exec 3>&-
  [[ $line == VERSION* ]]
}
mongo_ready() { port_open "$MONGO_PORT"; }
proxy_ready() { port_open "$PROXY_PORT"; }
proxyauth_ready() { port_open "$PROXY_AUTH_PORT"; }
display_ready() { [[ -s $S/display.num ]] && alive display "$(pattern_of display)"; }
rabbitmq_ready() {
  port_open "$AMQP_PORT" && rabbit_http "http://$HOST:$RABBIT_HTTP_PORT/api/overview" >/dev/null
}

# answers_port <name>: something listens on the server's main port (ours or not).
answers_port() {
  case $1 in
    etcd) port_open "$ETCD_PORT" ;;
    memcached) port_open "$MEMCACHED_PORT" ;;
    mongo) port_open "$MONGO_PORT" ;;
    rabbitmq) port_open "$AMQP_PORT" || port_open "$RABBIT_HTTP_PORT" ;;
    proxy) port_open "$PROXY_PORT" ;;
    proxyauth) port_open "$PROXY_AUTH_PORT" ;;
    display) return 1 ;;
  esac
}

port_released() { ! answers_port "$1"; }

# ports_given <name>: a private instance has every port the server needs.
ports_given() {
  case $1 in
    etcd) [[ -n $ETCD_PORT && -n $ETCD_PEER_PORT ]] ;;
    memcached) [[ -n $MEMCACHED_PORT ]] ;;
    mongo) [[ -n $MONGO_PORT ]] ;;
    rabbitmq) [[ -n $AMQP_PORT && -n $RABBIT_HTTP_PORT && -n $RABBIT_DIST_PORT ]] ;;
    *) return 1 ;;
  esac
}

pattern_of() {
  case $1 in
    etcd) echo 'etcd --name' ;;
    memcached) echo 'memcached' ;;
    mongo) echo 'serve.mjs' ;;
    rabbitmq) echo 'beam' ;;
    epmd) echo 'epmd' ;;
    proxy) echo 'tinyproxy.*proxy.conf' ;;
    proxyauth) echo 'tinyproxy.*proxyauth.conf' ;;
    display) echo '^Xvfb ' ;;
  esac
}

# --- starting ----------------------------------------------------------------------------

start_etcd() {
  mkdir -p "$S/etcd"
  chmod 700 "$S/etcd"
  setsid etcd --name hx-test --data-dir "$S/etcd" --logger=zap --log-level=error \
    --listen-client-urls "http://$HOST:$ETCD_PORT" --advertise-client-urls "http://$HOST:$ETCD_PORT" \
    --listen-peer-urls "http://$HOST:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://$HOST:$ETCD_PEER_PORT" \
    --initial-cluster "hx-test=http://$HOST:$ETCD_PEER_PORT" \
    </dev/null >"$S/etcd.log" 2>&1 9>&- &
  echo $! >"$S/etcd.pid"
  wait_for 30 etcd_ready
}

start_memcached() {
  local user=()
  as_root && user=(-u memcache)
  setsid memcached "${user[@]}" -l "$HOST" -p "$MEMCACHED_PORT" -m 64 \
    </dev/null >"$S/memcached.log" 2>&1 9>&- &
  echo $! >"$S/memcached.pid"
  wait_for 10 memcached_ready
}

start_mongo() {
  local dir="$ROOT/.tools/congodb"
  if [[ ! -f $dir/serve.mjs ]]; then
    log "the MongoDB-wire server is not installed under $dir: run scripts/install-deps.sh"
    return 1
  fi
  local script="$dir/serve.mjs"
  if [[ -n $INSTANCE ]]; then
    # A private instance keeps its data through a restart, as a database server does: it writes
    # them to its folder when it stops cleanly and reads them back when it starts.
    script="$S/mongo-serve.mjs"
    cat >"$script" <<JS
import { CongoServer } from '$dir/package/dist_ts/congodb/index.js';
const server = new CongoServer({ host: '$HOST', port: Number(process.env.PORT), storage: 'memory',
  persistPath: '$S/mongo-data.json', persistIntervalMs: 3600000 });
await server.start();
console.log(\`READY \${server.getConnectionUri()}\`);
// No new connection once stopping: a write taken after the data were written out would be lost.
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, async () => { server.server?.close(); await server.stop(); process.exit(0); });
JS
  fi
  (cd "$dir" && PORT=$MONGO_PORT exec setsid node "$script" </dev/null >"$S/mongo.log" 2>&1 9>&-) &
  echo $! >"$S/mongo.pid"
  wait_for 30 bash -c "grep -q READY '$S/mongo.log' && exec 3<>/dev/tcp/$HOST/$MONGO_PORT"
}

# What a broker that did not come up said: the start command's output and its node's log.
rabbitmq_tell_why() {
  local f
  for f in "$S/rabbitmq.log" "$1"/log/*.log; do
    [[ -s $f ]] || continue
    log "--- last lines of $f"
    tail -n 15 "$f" | sed 's/^/[servers]   /' >&2
  done
}

start_rabbitmq() {
  local r="$S/rabbitmq"
  # The broker runs as user rabbitmq and must reach its folders. A build tree it cannot enter
  # (under a private home, say) gets the broker's folders in the temporary directory instead.
  if as_root && ! su rabbitmq -s /bin/sh -c "test -x '$S'" 2>/dev/null; then
    r="${TMPDIR:-/tmp}/hx-rabbitmq-$(printf '%s' "$S" | md5sum | cut -c1-12)"
    log "user rabbitmq cannot enter $S: its data goes to $r"
  fi
  mkdir -p "$r/mnesia" "$r/log"
  printf '%s\n' "listeners.tcp.default = $HOST:$AMQP_PORT" "management.tcp.ip = $HOST" \
    "management.tcp.port = $RABBIT_HTTP_PORT" "distribution.listener.interface = $HOST" \
    >"$r/rabbitmq.conf"

  echo '[rabbitmq_management,rabbitmq_amqp1_0].' >"$r/enabled_plugins"
  if as_root; then
    chmod 755 "$r"
    chown -R rabbitmq:rabbitmq "$r"
    if ! su rabbitmq -s /bin/sh -c "test -w '$r/mnesia'" 2>/dev/null; then
      log "user rabbitmq cannot write to $r/mnesia"
      return 1
    fi
  fi
  export RABBITMQ_CONFIG_FILE="$r/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$r/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$r/mnesia" RABBITMQ_LOG_BASE="$r/log" RABBITMQ_PID_FILE="$r/beam.pid"
  export ERL_EPMD_ADDRESS=$HOST ERL_EPMD_PORT=$EPMD_PORT
  # A private instance is a node of its own name; it uses the epmd that runs (or the one the
  # node starts on loopback) and never stops it, since other nodes may be registered there.
  if [[ -n $INSTANCE ]]; then
    export RABBITMQ_NODENAME="hx-$INSTANCE@$(hostname -s)" RABBITMQ_DIST_PORT=$RABBIT_DIST_PORT
  fi

  # Our own epmd on loopback, so that we know its pid (RabbitMQ would otherwise start one on
  # every interface that outlives it). An epmd that already runs is used as it is.
  if [[ -z $INSTANCE ]] && ! port_open "$EPMD_PORT"; then
    setsid epmd -address "$HOST" -port "$EPMD_PORT" </dev/null >"$S/epmd.log" 2>&1 9>&- &
    echo $! >"$S/epmd.pid"
    wait_for 10 port_open "$EPMD_PORT"
  fi

  local attempt
  for attempt in 1 2; do
    rm -f "$r/beam.pid"
    rabbitmq-server -detached >"$S/rabbitmq.log" 2>&1 </dev/null 9>&-
    # The node writes its pid once the Erlang VM runs: on a loaded machine that takes well over
    # 20 s, so the wait for it is as long as the one for the broker itself.
    if wait_for 90 test -s "$r/beam.pid"; then
      cp "$r/beam.pid" "$S/rabbitmq.pid"
      if wait_for 90 rabbitmq_ready; then return 0; fi
    fi
    log "RabbitMQ did not come up (attempt $attempt); log: $r/log"
    rabbitmq_tell_why "$r"
    stop_pid rabbitmq "$(pattern_of rabbitmq)" 2
    # A broker state left broken by a killed run: start again from an empty one.
    ((attempt == 1)) && rm -rf "${r:?}/mnesia/"*
  done
  return 1
}

# The test vhost, guest's rights on it and a durable queue in it. Every call is idempotent.
# start_tinyproxy <name> <port> [auth]: a foreground tinyproxy on loopback whose config lives in
# servers/<name>.conf; without ConnectPort lines it tunnels to any port.
start_tinyproxy() {
  local name=$1 port=$2 conf="$S/$1.conf"
  {
    echo "Port $port"
    echo "Listen $HOST"
    echo "Timeout 60"
    echo "MaxClients 20"
    echo "Allow $HOST"
    echo "LogLevel Error"
    echo "DisableViaHeader Yes"
    as_root && echo "User nobody" && echo "Group nogroup"
    [[ ${3:-} == auth ]] && echo "BasicAuth $PROXY_USER $PROXY_PASSWORD"
  } >"$conf"
  setsid tinyproxy -d -c "$conf" </dev/null >"$S/$name.log" 2>&1 9>&- &
  echo $! >"$S/$name.pid"
  wait_for 20 "${name}_ready"
}
# Xvfb picks a free display number and writes it to fd 8 once it accepts clients.
start_display() {
  rm -f "$S/display.num"
  setsid Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp \
    8>"$S/display.num" </dev/null >"$S/display.log" 2>&1 9>&- &
  echo $! >"$S/display.pid"
  wait_for 20 test -s "$S/display.num"
}

start_proxy() { start_tinyproxy proxy "$PROXY_PORT"; }
start_proxyauth() { start_tinyproxy proxyauth "$PROXY_AUTH_PORT" auth; }

setup_rabbitmq() {
  local m="http://$HOST:$RABBIT_HTTP_PORT/api"
  rabbit_http -X PUT "$m/vhosts/$VHOST" >/dev/null &&
    rabbit_http -X PUT "$m/permissions/$VHOST/guest" \
      -d '{"configure":".*","write":".*","read":".*"}' >/dev/null &&
    rabbit_http -X PUT "$m/queues/$VHOST/$QUEUE" \
      -d '{"durable":true,"auto_delete":false,"arguments":{}}' >/dev/null
}

start_one() {
  local name=$1 pattern
  pattern=$(pattern_of "$name")
  if alive "$name" "$pattern"; then
    log "$name: already running (started here, pid $(<"$S/$name.pid"))"
    wait_for 90 "${name}_ready" || { log "$name: runs but does not answer"; return 1; }
    return 0
  fi
  rm -f "$S/$name.pid"
  if [[ -n $INSTANCE ]] && ! ports_given "$name"; then
    log "$name: the private instance $INSTANCE needs its ports (see the head of this script)"
    return 1
  fi
  if answers_port "$name" && [[ -n $INSTANCE ]]; then
    log "$name: a port of the private instance $INSTANCE is taken by another server"
    return 1
  fi
  if answers_port "$name"; then
    log "$name: reusing the server that already answers on its port"
    wait_for 90 "${name}_ready" || { log "$name: port is taken but the server does not answer"; return 1; }
    return 0
  fi
  log "$name: starting"
  local t0=$SECONDS
  if ! "start_$name"; then
    log "$name: failed to start; see $S/$name.log"
    [[ -f $S/$name.log ]] && tail -n 20 "$S/$name.log" >&2
    return 1
  fi
  log "$name: ready after $((SECONDS - t0))s"
}

print_env() {
  if [[ -n $INSTANCE ]]; then
    # A private instance prints only what it has ports for.
    [[ -n $ETCD_PORT ]] && echo "export HX_TEST_ETCD=$HOST:$ETCD_PORT"
    [[ -n $MEMCACHED_PORT ]] && echo "export HX_TEST_MEMCACHED=$HOST:$MEMCACHED_PORT"
    [[ -n $MONGO_PORT ]] && echo "export HX_TEST_MONGO=mongodb://$HOST:$MONGO_PORT"
    if [[ -n $AMQP_PORT && -n $RABBIT_HTTP_PORT ]]; then
      echo "export HX_TEST_AMQP=amqp://guest:guest@$HOST:$AMQP_PORT"
      echo "export HX_TEST_AMQP_VHOST=$VHOST"
      echo "export HX_TEST_AMQP_QUEUE=$QUEUE"
      echo "export HX_TEST_RABBIT_HTTP=http://guest:guest@$HOST:$RABBIT_HTTP_PORT"
    fi
    return 0
  fi
  cat <<EOF
export HX_TEST_ETCD=$HOST:$ETCD_PORT
export HX_TEST_MEMCACHED=$HOST:$MEMCACHED_PORT
export HX_TEST_MONGO=mongodb://$HOST:$MONGO_PORT
export HX_TEST_AMQP=amqp://guest:guest@$HOST:$AMQP_PORT
export HX_TEST_AMQP_VHOST=$VHOST
export HX_TEST_AMQP_QUEUE=$QUEUE
export HX_TEST_RABBIT_HTTP=http://guest:guest@$HOST:$RABBIT_HTTP_PORT
export HX_TEST_PROXY=http://$HOST:$PROXY_PORT
export HX_TEST_PROXY_AUTH=http://$PROXY_USER:$PROXY_PASSWORD@$HOST:$PROXY_AUTH_PORT
EOF
  if display_ready; then echo "export HX_TEST_DISPLAY=:$(<"$S/display.num")"; fi
}

# One start or stop at a time on this machine, whichever build tree it is for: a second start
# then finds the first one's servers answering and reuses them.
lock() {
  # A private instance shares no port with anyone: it waits only for itself.
  exec 9>"${TMPDIR:-/tmp}/hx-servers${INSTANCE:+-$INSTANCE}.lock"
  flock 9
}

# The servers named on the command line (all of them when none is), checked.
NAMES=()
pick() {
  local name known
  NAMES=()
  (($#)) || set -- "${SERVERS[@]}"
  for name in "$@"; do
    for known in "${SERVERS[@]}"; do [[ $name == "$known" ]] && NAMES+=("$name") && continue 2; done
    echo "unknown server: $name (one of ${SERVERS[*]})" >&2
    exit 2
  done
}

has_name() {
  local n
  for n in "${NAMES[@]}"; do [[ $n == "$1" ]] && return 0; done
  return 1
}

cmd_start() {
  mkdir -p "$S"
  lock
  local failed=0 name
  for name in "${NAMES[@]}"; do
    start_one "$name" || failed=1
  done
  if ((failed == 0)) && has_name rabbitmq; then
    setup_rabbitmq || { log "rabbitmq: could not create vhost $VHOST and queue $QUEUE"; failed=1; }
  fi
  ((failed == 0)) || { log "some servers are not available"; return 1; }
  print_env
}

cmd_stop() {
  [[ -d $S ]] || return 0
  lock
  has_name mongo && stop_pid mongo "$(pattern_of mongo)" 5
  has_name memcached && stop_pid memcached "$(pattern_of memcached)" 5
  has_name etcd && stop_pid etcd "$(pattern_of etcd)" 5
  has_name proxy && stop_pid proxy "$(pattern_of proxy)" 5
  has_name proxyauth && stop_pid proxyauth "$(pattern_of proxyauth)" 5
  has_name display && stop_pid display "$(pattern_of display)" 5 && rm -f "$S/display.num"
  if has_name rabbitmq; then
    stop_pid rabbitmq "$(pattern_of rabbitmq)" 2
    stop_pid epmd "$(pattern_of epmd)" 3
  fi
  return 0
}

# Stops and starts again each named server that was started here; one that was not is left as
# it is and reported.
cmd_restart() {
  [[ -d $S ]] || { log "nothing was started from here"; return 1; }
  lock
  local failed=0 name pattern
  for name in "${NAMES[@]}"; do
    pattern=$(pattern_of "$name")
    if ! alive "$name" "$pattern"; then
      log "$name: not started from here, not restarted"
      failed=1
      continue
    fi
    local t0=$SECONDS
    # A restart lets each server stop cleanly (RabbitMQ takes 8-9 s), as a restart by an
    # administrator would: it keeps what it had confirmed and acknowledged.
    case $name in
      rabbitmq) stop_pid rabbitmq "$pattern" 20 ;;
      *) stop_pid "$name" "$pattern" 10 ;;
    esac
    wait_for 30 port_released "$name" || { log "$name: its port stays taken"; failed=1; continue; }
    start_one "$name" || { failed=1; continue; }
    log "$name: restarted in $((SECONDS - t0))s"
  done
  ((failed == 0)) || return 1
  print_env
}

# client_port <name>: the port the server's clients connect to.
client_port() {
  case $1 in
    etcd) echo "$ETCD_PORT" ;;
    memcached) echo "$MEMCACHED_PORT" ;;
    mongo) echo "$MONGO_PORT" ;;
    rabbitmq) echo "$AMQP_PORT" ;;
    proxy) echo "$PROXY_PORT" ;;
    proxyauth) echo "$PROXY_AUTH_PORT" ;;
  esac
}

# The cut of a server is one nftables table, named after the instance and the server, so that a
# cut never touches another instance's and `uncut` removes exactly it.
cut_table() { echo "hx_cut_${INSTANCE:-shared}_$1" | tr -- '-' '_'; }

cmd_cut() {
  local on=$1 name port table
  if ! as_root || ! command -v nft >/dev/null; then
    log "cutting a port needs root and nft (Debian's nftables)"
    return 3
  fi
  for name in "${NAMES[@]}"; do
    port=$(client_port "$name")
    [[ -n $port ]] || { log "$name: no client port to cut"; return 2; }
    table=$(cut_table "$name")
    nft delete table inet "$table" 2>/dev/null || true
    if [[ $on == on ]]; then
      nft -f - <<EOF || { log "$name: nft refused the cut of port $port"; return 1; }
table inet $table {
  chain in {
    type filter hook input priority 0;
    ip daddr $HOST tcp dport $port reject with tcp reset
    ip saddr $HOST tcp sport $port tcp flags & rst == 0 reject with tcp reset
  }
}
EOF
      log "$name: port $port cut"
    else
      log "$name: port $port open again"
    fi
  done
}

cmd_status() {
  local name all=0 how
  for name in "${NAMES[@]}"; do
    if alive "$name" "$(pattern_of "$name")"; then
      how="started here, pid $(<"$S/$name.pid")"
    else
      how="not started here"
    fi
    if "${name}_ready"; then
      echo "$name: answers ($how)"
    else
      echo "$name: does not answer ($how)"
      all=1
    fi
  done
  return $all
}

CMD="${1:-}"
(($#)) && shift
case "$CMD" in
  start) pick "$@"; cmd_start ;;
  stop) pick "$@"; cmd_stop ;;
  env) print_env ;;
  status) pick "$@"; cmd_status ;;
  restart) (($#)) || { echo "usage: $0 restart NAME..." >&2; exit 2; }; pick "$@"; cmd_restart ;;
  cut | uncut)
    (($#)) || { echo "usage: $0 $CMD NAME..." >&2; exit 2; }
    pick "$@"
    if [[ $CMD == cut ]]; then cmd_cut on; else cmd_cut off; fi
    ;;
  *) echo "usage: $0 start|stop|status|restart|cut|uncut [etcd|memcached|mongo|rabbitmq|proxy|proxyauth...] | env" >&2; exit 2 ;;
esac
