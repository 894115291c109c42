#!/usr/bin/env bash
# Shows the networker at work on one folder, then the whole scanner on it.
#
#   scripts/demo.sh [FOLDER]
#   scripts/demo.sh --panel        the control panel instead (scripts/demo-panel.sh)
#
# Installs what is missing and builds the networker when needed, prints its configuration
# reference, then runs it on FOLDER (default: a small generated folder) against the local etcd
# for a few seconds (DEMO_SECONDS, default 5) with in-memory stores and no warm-up, stops it
# with a "stop" command through etcd (a signal if that does not end it), and prints what the
# run logged and how it ended. etcd is started with scripts/servers.sh when nothing answers on
# 127.0.0.1:2379.
#
# Then the scanner end to end (skipped with DEMO_CLUSTER=0): a private etcd, the MongoDB-wire
# server and memcached of scripts/servers.sh, a seeded `externals` record for FOLDER, one
# messenger and two maestro nodes. The leader assigns the folder, the owner starts a networker
# on it; the owner is then killed and the network moves to the other node after the grace
# period.
#
# Only the servers the demo uses are started, and only when they do not answer yet; those it
# started are stopped when it ends, the ones that were running before are left as they are.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
SECS="${DEMO_SECONDS:-5}"
ETCD=127.0.0.1:2379
say() { printf '\n== %s\n' "$*"; }
# The control panel has a demo of its own.
if [[ ${1:-} == --panel ]]; then exec "$ROOT/scripts/demo-panel.sh"; fi

# --- install and build ----------------------------------------------------------------------
say "dependencies"
"$ROOT/scripts/install-deps.sh"
say "build"
HX_BUILD_DIR="$BUILD" "$ROOT/scripts/build.sh" networker messenger maestro hx-demo-seed >/dev/null
BIN="$BUILD/scanner/networker/cmd/networker"
[[ -x $BIN ]] || { echo "networker was not built: $BIN" >&2; exit 1; }
"$BIN" --version

# --- the folder to scan ---------------------------------------------------------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx-networker-demo.XXXXXX")"
RUN_PID=
LEASE=
CLUSTER_PIDS=()
SEEDED=
STARTED_SERVERS=()
cleanup() {
  for p in "${CLUSTER_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${CLUSTER_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -n $SEEDED ]]; then "$BUILD/scanner/maestro/hx-demo-seed" --drop $SEEDED || true; fi
  if [[ -n $RUN_PID ]] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -TERM "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  if [[ -n $LEASE ]]; then etcdctl --endpoints="$ETCD" lease revoke "$LEASE" >/dev/null 2>&1 || true; fi
  if ((${#STARTED_SERVERS[@]})); then
    say "stopping the servers the demo started (${STARTED_SERVERS[*]})"
    HX_BUILD_DIR="$BUILD" "$ROOT/scripts/servers.sh" stop "${STARTED_SERVERS[@]}" || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# started_here: the servers that this build tree's scripts/servers.sh started and that run.
started_here() {
  HX_BUILD_DIR="$BUILD" "$ROOT/scripts/servers.sh" status 2>/dev/null |
    sed -n 's/^\([a-z]*\): answers (started here.*/\1/p' || true
}
# need_servers NAME...: starts those of the named servers that do not answer yet and keeps, for
# the clean-up, the names of those this run started.
need_servers() {
  local before after name
  before="$(started_here)"
  HX_BUILD_DIR="$BUILD" "$ROOT/scripts/servers.sh" start "$@" >/dev/null || return 1
  after="$(started_here)"
  for name in $after; do
    grep -qx "$name" <<<"$before" || STARTED_SERVERS+=("$name")
  done
  ((${#STARTED_SERVERS[@]} == 0)) || echo "started: ${STARTED_SERVERS[*]}"
}

if [[ $# -ge 1 ]]; then
  FOLDER="$(cd "$1" && pwd)"
else
  FOLDER="$WORK/share"
  mkdir -p "$FOLDER/projects/alpha" "$FOLDER/projects/beta" "$FOLDER/photos/2026"
  for i in 1 2 3; do printf 'report %s\n' "$i" >"$FOLDER/projects/alpha/report-$i.txt"; done
  printf 'notes\n' >"$FOLDER/projects/beta/notes.md"
  head -c 4096 /dev/zero >"$FOLDER/photos/2026/img-0001.raw"
  printf 'readme\n' >"$FOLDER/README.txt"
fi
say "folder: $FOLDER ($(find "$FOLDER" | wc -l) entries including itself)"

# --- etcd -----------------------------------------------------------------------------------
if ! curl -sf "http://$ETCD/health" >/dev/null 2>&1; then
  say "starting the local servers (etcd)"
  need_servers etcd || true
  curl -sf "http://$ETCD/health" >/dev/null || { echo "etcd does not answer on $ETCD" >&2; exit 1; }
fi

NETWORK_ID="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
MAESTRO_ID="demo-maestro-$$"
TENANT=demo

# The maestro node that "owns" this networker: the run ends when its key is absent.
LEASE="$(etcdctl --endpoints="$ETCD" lease grant $((SECS + 60)) | awk '{print $2}')"
etcdctl --endpoints="$ETCD" put --lease="$LEASE" "/services/nss/maestro/nodes/$MAESTRO_ID" \
  "$MAESTRO_ID" >/dev/null

# --- configuration --------------------------------------------------------------------------
CONFIG="$WORK/networker-config.yaml"
cat >"$CONFIG" <<YAML
store: memory
warmup: skip
watch_strategy: polling
workers:
  spawn: 4
notifier:
  consumers:
    spawn: 2
    buffer_size: 5
log:
  level: info
  path: $WORK/logs
etcd:
  endpoints:
    - $ETCD
YAML

say "networker config-ref (first lines)"
"$BIN" config-ref | head -n 9

say "networker run for ${SECS}s (network $NETWORK_ID, tenant $TENANT)"
set +e
"$BIN" run -i "$NETWORK_ID" -p "$FOLDER" -t "$TENANT" -m "$MAESTRO_ID" -c "$CONFIG" \
  2>"$WORK/stderr.txt" &
RUN_PID=$!
sleep "$SECS"
if kill -0 "$RUN_PID" 2>/dev/null; then
  echo "sending the stop command through etcd"
  etcdctl --endpoints="$ETCD" put "/services/nss/networker/$NETWORK_ID/commands/$(date +%s%N)" stop >/dev/null
  for _ in $(seq 50); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
fi
if kill -0 "$RUN_PID" 2>/dev/null; then
  echo "still running: sending SIGTERM"
  kill -TERM "$RUN_PID"
fi
wait "$RUN_PID"
CODE=$?
RUN_PID=
set -e

say "what the run logged"
# A signal rotates the log once: the older part has the time-stamped name, which sorts first.
mapfile -t LOGFILES < <(ls "$WORK"/logs/*"$NETWORK_ID"* 2>/dev/null || true)
if ((${#LOGFILES[@]})); then
  python3 - "${LOGFILES[@]}" <<'PY'
import json, sys
lines = [l for f in sys.argv[1:] for l in open(f, encoding="utf-8")]
for line in lines:
    try:
        r = json.loads(line)
    except ValueError:
        print(line.rstrip()); continue
    extra = {k: v for k, v in r.items()
             if k not in ("time", "level", "msg", "maestro-id", "network-id", "network-path")}
    print(f'{r["time"][11:23]} {r["level"]:5} {r["msg"]}' + (f'  {extra}' if extra else ""))
PY
else
  echo "(no log file)"
fi
if [[ -s $WORK/stderr.txt ]]; then say "standard error"; cat "$WORK/stderr.txt"; fi
say "exit code: $CODE"
[[ ${DEMO_CLUSTER:-1} == 0 ]] && exit "$CODE"
source "$ROOT/scanner/maestro/e2e/demo_cluster.sh"
exit "$CODE"
