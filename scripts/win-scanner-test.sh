#!/usr/bin/env bash
# The network share scanner's Windows programs under wine, against the real Linux-side servers
# (wine's sockets are the machine's), asked from the Linux side. ctest of the Windows tree runs it
# in its wine prefix with its wineserver running (scripts/test.sh's Windows part):
#
#   win-scanner-test.sh BUILD_DIR
#
# A private etcd (Debian's) and a private MongoDB-wire server (scripts/install-deps.sh's, under
# .tools/congodb), Linux programs started here: the messenger publishes every site's externals
# and deletes every published network it does not know, so on the shared servers it would pick
# up other runs' folders and disturb their networks. The shared memcached (HX_TEST_MEMCACHED).
# HX-EventsApi.exe (the messenger) and HX-NSS_Maestro.exe (maestro), the file names under which
# the control panel registers them, register themselves as the Windows services hxeventsapi and
# hxnetworksharescanner (their /registerService switch) with the command lines the control panel gives them ("run
# -config config.yaml", "start -config maestro-config.yaml", relative to their program folder),
# and the OS layer's service registry (hx-os-tool) starts them through wine's service control
# manager. hx-demo-seed.exe seeds a site and an external for a folder under wine's drive Z:, whose
# path holds Latin, Greek and CJK letters ("Bücher-Ωmega\資料-共有"), as does the folder of the
# networker's configuration: both reach networker.exe on its UTF-16 command line.
# Then: the messenger answers HTTP (an event with a wrong token is refused with 401) and
# registers its gRPC address in etcd; it publishes the network; maestro assigns it to its node
# and starts networker.exe with its command line, whose claim appears in etcd; the
# networker's first scan and its watch of the folder (a file written afterwards) reach the
# messenger over gRPC and land as event jobs in MongoDB. Both services stop on the registry's
# stop request (the networker ends with its maestro). In the first run the maestro's report
# server and the networker's management server hold up against hostile clients (the Linux
# build's hx-hostile-probe), and the networker keeps its claim.
#
# The programs run from an install folder with non-ASCII letters (wine-services.sh's
# install_folder), which holds their logs, the networker's disk store and the TLS files: etcd
# speaks TLS only and takes only clients with a certificate, whose files all three read. The
# networker logs at its default relative path in the first run and at an absolute one in the
# second. Between the runs `HX-EventsApi.exe util certificate --output` makes the messenger's
# certificate and key there (key.pem given the owner-only access list), and the second run
# serves gRPC and HTTPS with them; the second start of each program finds the log the first one
# made (each sets its log aside when it stops). Then the services are removed, and each folder holds its files at their real names and
# no mis-encoded twin.
#
# Skips (exit 77) when the servers are not there; fails then in CI. Every wait is bounded and says what it saw
# last.
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/scanner-test
last=""
pids=()

say() { printf '[win-scanner-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  ps -eo pid,args | grep -E '(HX-EventsApi|HX-NSS_Maestro|networker)\.exe' | grep -v grep >&2 || true
  for log in "$inst"/logs/* "$programs"/logs/* "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
inst=$(install_folder "$work")
programs=$inst/programs
[[ -n ${HX_TEST_MEMCACHED:-} ]] || skip "HX_TEST_MEMCACHED names no server"
command -v etcd >/dev/null || skip "no etcd program"
[[ -f $root/.tools/congodb/serve.mjs ]] || skip "no MongoDB-wire server (scripts/install-deps.sh)"
need_hostile_probe

value() { etcdctl --endpoints="$ep" "${etcd_tls[@]}" get "$@" 2>/dev/null; }
has_value() { local v; v=$(value "$1" --print-value-only) && [[ -n $v ]] && echo "$v"; }
seed() { wine_run "$programs/hx-demo-seed.exe" "$@" </dev/null 2>>"$work/seed.txt" | tr -d '\r'; }
jobs_hold() { local j; j=$(seed --items "$HX_TEST_MONGO" "$tenant") && grep -F -- "$1" <<<"$j"; }

cleanup() {
  set +e
  for name in hxnetworksharescanner hxeventsapi; do
    [[ $(state "$name") == running ]] && registry stop "$name" >/dev/null
  done
  for name in hxnetworksharescanner hxeventsapi; do
    for _ in $(seq 60); do [[ $(state "$name") == running ]] || break; sleep 0.5; done
  done
  wine_run "$programs/HX-NSS_Maestro.exe" /unregisterService </dev/null >/dev/null 2>&1
  wine_run "$programs/HX-EventsApi.exe" /unregisterService </dev/null >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

remove_left_over hxnetworksharescanner hxeventsapi
rm -rf "$work"
share=$work/Bücher-Ωmega/資料-共有
settings=$inst/設定-Ω
tls=$inst/TLS-Schlüssel-鍵
certs=$inst/Zertifikate-証明書
store=$inst/Speicher-資料
mkdir -p "$programs" "$inst/logs" "$share" "$settings"
cp "$build/messenger/HX-EventsApi.exe" "$build/scanner/maestro/cmd/HX-NSS_Maestro.exe" \
  "$build/scanner/networker/cmd/networker.exe" "$build/scanner/maestro/hx-demo-seed.exe" \
  "$programs/"
echo "before the scan" > "$share/first.txt"

tls_material "$tls"
private_etcd "$work" "$tls"
private_mongo "$work"
etcd_yaml="{endpoints: [$ep], tls: {ca_cert: '$(win "$tls/ca.pem")', client_cert: '$(win "$tls/client.pem")', client_key: '$(win "$tls/client-key.pem")'}}"

tenant="wintest_$$_$RANDOM"
share_win=$(win "$share")
[[ $share_win == *'\Bücher-Ωmega\資料-共有' ]] || fail "the share's Windows path reads '$share_win'"
net=$(seed "$HX_TEST_MONGO" "$tenant" "$share_win") || fail "seeding: $(cat "$work/seed.txt")"
[[ $net =~ ^[0-9a-f]{24}$ ]] || fail "seeding printed '$net'"
say "seeded the external $net of tenant $tenant for $share_win"

token=$(printf "e%.0s" {1..64})  # the form the token check takes
grpc=127.0.0.1:$(free_port)
http=127.0.0.1:$(free_port)
report=$(free_port)
logs=$(win "$inst/logs")
messenger_config() {  # messenger_config [CERT_FOLDER]: the messenger's config.yaml, TLS with the files there
  local cert_line=""
  [[ -n ${1:-} ]] && cert_line="  cert: {cert_file: '$(win "$1/cert.pem")', key_file: '$(win "$1/key.pem")'}"
  cat >"$programs/config.yaml" <<YAML
max_workers: 2
log: {level: debug, path: '$logs', filename: messenger.json}
server:
  grpc: {addr: $grpc, auth: {token: $token}}
  http: {addr: $http, threshold: 100, auth: {token: $token}}
$cert_line
orchestrator: etcd
services:
  memcache: {servers: [$HX_TEST_MEMCACHED]}
  mongodb: {addr: "$HX_TEST_MONGO"}
  etcd: $etcd_yaml
storage:
  reader: {network: {ttl: 1}}
  writer: {retry_interval: 1, max_retry: 2}
YAML
}
messenger_config
networker_config() {  # networker_config [LOG_LINE]: the networker's settings, its log as given
  cat >"$settings/networker.yaml" <<YAML
store: disk
disk_db_dir: '$(win "$store")'
warmup: skip
lease: {networker_claim_ttl: 2s}
${1:-}
etcd: $etcd_yaml
delivery_retry_interval: 1s
YAML
}
networker_config  # the default log path: "logs" in its working folder, the program folder
cat >"$programs/maestro-config.yaml" <<YAML
identifier: win-node
startup: {max_wait: 1s, min_nodes: 1}
lease: {node_ttl: 2s, election_ttl: 2s}
spawn_retry: {delay: 1s, attempts: 5}
log: {level: debug, path: '$logs', filename: log.json}
networker: {bin_path: '$(win "$programs/networker.exe")', config_path: '$(win "$settings/networker.yaml")'}
etcd: $etcd_yaml
report: {host: 127.0.0.1, port: '$report'}
YAML

register() {  # register NAME EXE ARGS...: the program's own switch, with the service's arguments
  local name=$1 exe=$2
  shift 2
  wine_run "$exe" /registerService "/displayName=Harbex $name" /startup=manual "$@" \
    </dev/null >"$work/register-$name.txt" 2>&1 || fail "$name /registerService"
  wait_for 30 "$name registered and stopped" in_state "$name" stopped
}
register hxeventsapi "$programs/HX-EventsApi.exe" run -config config.yaml
register hxnetworksharescanner "$programs/HX-NSS_Maestro.exe" start -config maestro-config.yaml

registry start hxeventsapi >/dev/null || fail "start hxeventsapi: $(registry start hxeventsapi)"
wait_for 60 "hxeventsapi running" in_state hxeventsapi running
refused() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Authorization: Bearer not-the-token' \
    -X POST "http://$http/api/v1/event" -d '{}') == 401 ]] && echo 401
}
wait_for 60 "the messenger refuses an event with a wrong token over HTTP (401)" refused
wait_for 60 "the messenger's gRPC address in etcd" bash -c \
  "etcdctl --endpoints=$ep ${etcd_tls[*]@Q} get --prefix /services/event-api/nodes --print-value-only | grep -F '\"Addr\":\"$grpc\"'"
wait_for 60 "the network published" has_value "/services/event-api/data/networks/$net"

registry start hxnetworksharescanner >/dev/null || fail "start hxnetworksharescanner"
wait_for 60 "hxnetworksharescanner running" in_state hxnetworksharescanner running
wait_for 90 "the network assigned to the maestro node" has_value "/services/nss/data/networks/$net"
wait_for 90 "networker.exe's claim of the network" has_value "/services/nss/networker/nodes/$net"
say "networker claim held by: $last"
# The items arrive under the share's own path, each character as it is.
wait_for 90 "the first scan's event as a job in MongoDB" jobs_hold "$share_win\first.txt"
echo "written while watched" > "$share/zweite-Ωδή-二.txt"
wait_for 90 "the watch's event as a job in MongoDB" jobs_hold "$share_win\zweite-Ωδή-二.txt"

# The maestro's report server (its management server too) and the networker's management server,
# whose address the report names, hold up against hostile clients; both programs run on.
networker_addr() {
  curl -sf -m 5 "http://127.0.0.1:$report/metrics/" | grep -o '"__report_addr":"127.0.0.1:[0-9]*"'
}
wait_for 60 "the networker's management address in the maestro's report" networker_addr
networker_port=${last##*:}
networker_port=${networker_port%\"}
hold_up maestro-report "$report" "$programs/HX-NSS_Maestro.exe" /metrics/ /check/ping
hold_up networker "$networker_port" "$programs/networker.exe"
wait_for 30 "the networker answering after the hostile clients" \
  curl -sf -m 5 "http://127.0.0.1:$networker_port/check/ping"
[[ $(value "/services/nss/networker/nodes/$net" --print-value-only) == win-node ]] ||
  fail "the networker's claim went: $(value "/services/nss/networker/nodes/$net")"

registry stop hxnetworksharescanner >/dev/null || fail "stop hxnetworksharescanner"
wait_for 60 "hxnetworksharescanner stopped" in_state hxnetworksharescanner stopped
released() { ! has_value "/services/nss/networker/nodes/$net" >/dev/null && echo released; }
wait_for 60 "the networker's claim released" released
registry stop hxeventsapi >/dev/null || fail "stop hxeventsapi"
wait_for 60 "hxeventsapi stopped" in_state hxeventsapi stopped
curl -s -m 3 "http://$http/" >/dev/null 2>&1 && fail "the messenger still answers on $http"
only_entries "$programs/logs" '*__log.json'  # the networker's, at its default relative path
# Each program sets its log aside when it stops: one set-aside log of each so far.
set_aside() { compgen -G "$inst/logs/*__$1-*.json" | wc -l; }
[[ $(set_aside messenger) == 1 && $(set_aside hx-nss-maestro-log) == 1 ]] ||
  fail "not one set-aside log of each program after the first run: $(ls -A "$inst/logs")"

# The messenger's certificate and key, made by its own tool into a folder it creates.
wine_run "$programs/HX-EventsApi.exe" util certificate --org "Härbex Ωmega" --host 127.0.0.1 \
  --output "$(win "$certs")\\" </dev/null >"$work/certificate.txt" 2>&1 ||
  fail "util certificate: $(cat "$work/certificate.txt")"
only_entries "$certs" cert.pem key.pem
grep -q "BEGIN CERTIFICATE" "$certs/cert.pem" || fail "cert.pem holds no certificate"
grep -q "PRIVATE KEY" "$certs/key.pem" || fail "key.pem holds no key"
# wine keeps no access list, but sets a file's mode from the one it is given: key.pem (given the
# owner-only list, at its real name) has another mode than cert.pem, which kept the default.
[[ $(stat -c %a "$certs/key.pem") != "$(stat -c %a "$certs/cert.pem")" ]] ||
  fail "key.pem was given no access list of its own (mode $(stat -c %a "$certs/key.pem"))"

# The second run: the messenger serves gRPC and HTTPS with that certificate, the networker logs
# at an absolute path; each program finds the log and the store folder the first run made.
messenger_config "$certs"
networker_config "log: {level: debug, path: '$logs', filename: networker.json}"
registry start hxeventsapi >/dev/null || fail "start hxeventsapi again"
wait_for 60 "hxeventsapi running again" in_state hxeventsapi running
refused_tls() {
  [[ $(curl -s -k -o /dev/null -w '%{http_code}' -m 5 -H 'Authorization: Bearer not-the-token' \
    -X POST "https://$http/api/v1/event" -d '{}') == 401 ]] && echo 401
}
wait_for 60 "the messenger refuses an event with a wrong token over HTTPS (401)" refused_tls
served_cert() {  # the certificate the gRPC port presents is cert.pem
  openssl s_client -connect "$grpc" -alpn h2 </dev/null 2>/dev/null |
    openssl x509 -outform PEM 2>/dev/null | cmp -s - <(openssl x509 -in "$certs/cert.pem" -outform PEM) &&
    echo "cert.pem"
}
wait_for 60 "the messenger's gRPC port presents cert.pem" served_cert
registry start hxnetworksharescanner >/dev/null || fail "start hxnetworksharescanner again"
wait_for 60 "hxnetworksharescanner running again" in_state hxnetworksharescanner running
wait_for 90 "networker.exe's claim of the network again" has_value "/services/nss/networker/nodes/$net"
wait_for 60 "the networker's log at its absolute path" compgen -G "$inst/logs/*__networker.json"
registry stop hxnetworksharescanner >/dev/null || fail "stop hxnetworksharescanner again"
wait_for 60 "hxnetworksharescanner stopped again" in_state hxnetworksharescanner stopped
registry stop hxeventsapi >/dev/null || fail "stop hxeventsapi again"
wait_for 60 "hxeventsapi stopped again" in_state hxeventsapi stopped
# The second start of each found the log the first one left and set it aside again.
[[ $(set_aside messenger) == 2 && $(set_aside hx-nss-maestro-log) == 2 ]] ||
  fail "not two set-aside logs of each program after the second run: $(ls -A "$inst/logs")"

for name in hxnetworksharescanner:HX-NSS_Maestro hxeventsapi:HX-EventsApi; do
  wine_run "$programs/${name#*:}.exe" /unregisterService </dev/null >/dev/null 2>&1 ||
    fail "${name%%:*} /unregisterService"
  wait_for 30 "${name%%:*} removed" gone "${name%%:*}"
done

# Every file at its real name, and no mis-encoded twin of any folder.
only_entries "$inst/logs" '*__messenger.json' '*__messenger-*.json' '*__hx-nss-maestro-log.json' \
  '*__hx-nss-maestro-log-*.json' '*__networker.json'
only_entries "$store" "$tenant"
only_entries "$store/$tenant" "$net"
only_entries "$tls" ca.pem ca-key.pem etcd.pem etcd-key.pem client.pem client-key.pem
only_entries "$programs" HX-EventsApi.exe HX-NSS_Maestro.exe networker.exe hx-demo-seed.exe \
  config.yaml maestro-config.yaml logs
only_entries "$inst" programs logs 設定-Ω TLS-Schlüssel-鍵 Zertifikate-証明書 Speicher-資料
only_path "$work/Prögramme" "Härbex-ÄÖÜß/Ωmega-資料"
say "passed"
