# The scanner end to end, sourced by scripts/demo.sh (which defines ROOT, BUILD, WORK, FOLDER,
# say, need_servers, CLUSTER_PIDS, SEEDED and cleans up on exit).
#
# A private etcd (the maestro nodes would otherwise pick up whatever other programs publish on
# the shared one), the MongoDB-wire server and memcached of scripts/servers.sh, one messenger and
# two maestro nodes.

say "the scanner end to end: messenger and two maestro nodes on $FOLDER"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if ! port_open 27017 || ! port_open 11211; then
  say "starting the local servers (MongoDB-wire, memcached)"
  need_servers mongo memcached
fi
eval "$(HX_BUILD_DIR="$BUILD" "$ROOT/scripts/servers.sh" env)"

C="$WORK/cluster"
mkdir -p "$C/logs"
EP=127.0.0.1:$(free_port)
PEER=127.0.0.1:$(free_port)
etcd --name demo --data-dir "$C/etcd" --log-level error --logger zap --log-outputs "$C/etcd.log" \
  --listen-client-urls "http://$EP" --advertise-client-urls "http://$EP" \
  --listen-peer-urls "http://$PEER" --initial-advertise-peer-urls "http://$PEER" \
  --initial-cluster "demo=http://$PEER" &
CLUSTER_PIDS+=($!)
for _ in $(seq 100); do curl -sf "http://$EP/health" >/dev/null && break; sleep 0.1; done
ETCDCTL=(etcdctl --endpoints="$EP")

TENANT_C="demo_$$"
NET="$("$BUILD/scanner/maestro/hx-demo-seed" "$HX_TEST_MONGO" "$TENANT_C" "$FOLDER")"
SEEDED="$HX_TEST_MONGO $TENANT_C"
echo "seeded the external $NET of tenant $TENANT_C"

cat >"$C/messenger.yaml" <<YAML
max_workers: 2
log: {level: info, path: $C/logs, filename: messenger.json}
server:
  grpc: {addr: 127.0.0.1:$(free_port), auth: {token: demo-token}}
  http: {addr: 127.0.0.1:$(free_port), threshold: 100, auth: {token: demo-token}}
orchestrator: etcd
services:
  memcache: {servers: [$HX_TEST_MEMCACHED]}
  mongodb: {addr: "$HX_TEST_MONGO"}
  etcd: {endpoints: [$EP]}
storage:
  reader: {network: {ttl: 1}}
YAML
cat >"$C/networker.yaml" <<YAML
store: memory
warmup: skip
watch_strategy: polling
lease: {networker_claim_ttl: 2s}
log: {level: info, path: $C/logs, filename: networker.json}
etcd: {endpoints: [$EP]}
YAML
cat >"$C/maestro.yaml" <<YAML
startup: {max_wait: 1s, min_nodes: 2}
reassign: {grace_period: 3s}
lease: {node_ttl: 2s, election_ttl: 2s}
log: {level: info, path: $C/logs, filename: log.json}
networker: {bin_path: $BUILD/scanner/networker/cmd/networker, config_path: $C/networker.yaml}
etcd: {endpoints: [$EP]}
YAML

"$BUILD/messenger/messenger" run -config "$C/messenger.yaml" 2>>"$C/stderr.txt" &
CLUSTER_PIDS+=($!)
declare -A NODE_PID
for n in node-a node-b; do
  "$BUILD/scanner/maestro/cmd/maestro" start -id "$n" -config "$C/maestro.yaml" 2>>"$C/stderr.txt" &
  NODE_PID[$n]=$!
  CLUSTER_PIDS+=($!)
done

value() { "${ETCDCTL[@]}" get "$1" --print-value-only 2>/dev/null; }
wait_value() {  # wait_value KEY [NOT] : until KEY has a value (other than NOT)
  for _ in $(seq 300); do
    local v; v="$(value "$1")"
    if [[ -n $v && $v != "${2:-}" ]]; then echo "$v"; return 0; fi
    sleep 0.2
  done
  return 1
}
OWNER="$(wait_value "/services/nss/data/networks/$NET")" || { echo "the network was not assigned" >&2; exit 1; }
echo "leader: $(value "$("${ETCDCTL[@]}" get --prefix /services/nss/election/leader --keys-only | head -1)")"
echo "assigned to: $OWNER"
CLAIM="$(wait_value "/services/nss/networker/nodes/$NET")" || { echo "no networker claimed it" >&2; exit 1; }
echo "networker claim held by: $CLAIM"
sleep 2

say "killing $OWNER (its networker ends with it)"
kill -KILL "${NODE_PID[$OWNER]}"
wait "${NODE_PID[$OWNER]}" 2>/dev/null || true
NEW="$(wait_value "/services/nss/data/networks/$NET" "$OWNER")" || { echo "the network did not move" >&2; exit 1; }
echo "moved to: $NEW"
CLAIM="$(wait_value "/services/nss/networker/nodes/$NET" "$OWNER")" || { echo "no networker claimed it" >&2; exit 1; }
echo "networker claim held by: $CLAIM"

say "what the cluster logged (maestro, info and above)"
cat "$C"/logs/*maestro* 2>/dev/null | python3 -c '
import json, sys
for line in sys.stdin:
    try: r = json.loads(line)
    except ValueError: continue
    extra = {k: v for k, v in r.items() if k not in ("time", "level", "msg", "identifier", "node-id", "lease-id")}
    print(r["time"][11:23], r["level"].ljust(5), r.get("identifier", "")[:6], r["msg"], extra if extra else "")
' | sort | head -n 80
