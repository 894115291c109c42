#!/usr/bin/env bash
# hxntfs.exe under wine, in the console on its port 42742 with the realtime indexer enabled, its
# pushes answered by a stand-in receiver with elements nested 100,000 deep. ctest of the Windows
# tree runs it under the lock hx_port_42742:
#
#   win-ntfs-deep-reply-test.sh BUILD_DIR
#
# The helper reads its sites and external folders from a private MongoDB-wire server
# (scripts/install-deps.sh's, under .tools/congodb): the site and external collections have fixed
# names, and on the shared server the helper would push to the stand-ins of other runs. The
# stand-in is the push tests' own (testing/push_standin.php under the PHP CLI's server). The
# helper logs the parse failure, pushes the same changes again at its next pass, still answers
# /status and is still running. Skips (exit 77) when PHP or the MongoDB-wire server is missing;
# fails then in CI. Every wait is bounded and says what it saw last.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$build/ntfs-deep-reply-test
port=42742
last=""
pids=()

say() { printf '[win-ntfs-deep-reply-test] %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/*.log "$work"/*.txt; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
command -v php >/dev/null || skip "no php program (the push stand-in)"
command -v node >/dev/null || skip "no node program (the MongoDB-wire server)"
[[ -f $root/.tools/congodb/serve.mjs ]] || skip "no MongoDB-wire server (scripts/install-deps.sh)"
trap end_started EXIT

rm -rf "$work"
mkdir -p "$work/standin" "$work/ext"
cp "$build/ntfshelper/hxntfs.exe" "$work/"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/clientca.pem" \
  -subj /CN=deep-reply-test-ca -days 2 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.csr" \
  -subj /CN=deep-reply-test-client 2>/dev/null
openssl x509 -req -in "$work/client.csr" -CA "$work/clientca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/client.pem" -days 2 2>/dev/null
cat "$work/client.pem" "$work/client.key" > "$work/clientcert.pem"
echo "x" > "$work/ext/a.txt"

private_mongo "$work"
standin=$(free_port)
(cd "$work/standin" && HX_STANDIN_DIR=$work/standin exec php -S "127.0.0.1:$standin" \
  "$root/ntfshelper/sync/testing/push_standin.php" </dev/null >"$work/standin.txt" 2>&1) &
pids+=($!)
wait_for 30 "the push stand-in" curl -sS -m 5 -o /dev/null "http://127.0.0.1:$standin/accept"
: > "$work/standin/requests.log"

# seed DB COLLECTION JSON: inserts the document into the private server (one OP_MSG insert).
seed() {
  node - "$HX_TEST_MONGO" "$@" <<'JS' || fail "seeding $1.$2"
const net = require('net');
const bson = require('module').createRequire(process.env.HX_CONGODB + '/')('bson');
const [uri, db, coll, json] = process.argv.slice(2);
const { hostname, port } = new URL(uri);
const body = bson.serialize({ insert: coll, documents: [JSON.parse(json)], $db: db });
const head = Buffer.alloc(21);
head.writeInt32LE(21 + body.length, 0);
head.writeInt32LE(1, 4);
head.writeInt32LE(2013, 12);  // OP_MSG, section of kind 0
const socket = net.connect(Number(port), hostname, () => socket.write(Buffer.concat([head, body])));
let reply = Buffer.alloc(0);
socket.setTimeout(10000, () => { console.error('no reply'); process.exit(1); });
socket.on('data', (chunk) => {
  reply = Buffer.concat([reply, chunk]);
  if (reply.length < 4 || reply.length < reply.readInt32LE(0)) return;
  const answer = bson.deserialize(reply.subarray(21));
  socket.end();
  if (answer.ok !== 1 || answer.n !== 1) { console.error(JSON.stringify(answer)); process.exit(1); }
});
JS
}
export HX_CONGODB=$root/.tools/congodb
ext_win=$(win "$work/ext")
[[ $ext_win == [A-Z]:\\* ]] || fail "the external folder's Windows path reads '$ext_win'"
seed nelvorsettings sites "{\"name\":\"default\",\"host\":\"h\",\"settings\":[
  {\"name\":\"NELVORCLOUD_SERVER_URL\",\"value\":\"http://127.0.0.1:$standin/deep\"}]}"
seed nelvorclouddb externals "$(python3 -c 'import json, sys; print(json.dumps({"name": "deep",
  "location": sys.argv[1], "automounttype": "path_pattern", "realtimeindexing": "1"}))' "$ext_win")"
cat > "$work/realtimeconfig.ini" <<INI
[databases]
syncdb=$HX_TEST_MONGO
clouddb=$HX_TEST_MONGO
settingsdb=$HX_TEST_MONGO
[misc]
enable=1
sleep=2
securitykey=k
INI

# The port is the service's: a helper of another run on this machine may still hold it. The probe
# binds as the helper does, so connections of earlier requests waiting out their close do not
# count.
port_free() {
  python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>&1
}
wait_for 90 "port $port free" port_free
(cd "$work" && exec wine "$work/hxntfs.exe" </dev/null >"$work/output.txt" 2>&1) &
helper=$!
pids+=($helper)
answers() { curl -sS -m 10 "http://127.0.0.1:$port$1"; }
wait_for 60 "hxntfs answers on $port" answers /status

pushes() { local n; n=$(wc -l <"$work/standin/requests.log"); echo "$n pushes"; ((n >= $1)); }
wait_for 60 "the first push" pushes 1
helper_log=$work/hxntfs.log
failure="Error: Failed to Push Changes! Failed Parsing Error"
log_has() { grep -qF -- "$failure" "$helper_log" && echo "found"; }
wait_for 30 "the parse failure in hxntfs.log" log_has
# The changes stay and go out again at the next pass.
wait_for 60 "the second push" pushes 2
changes() {
  sed -n "${1}p" "$work/standin/requests.log" |
    python3 -c 'import base64, json, re, sys
body = base64.b64decode(json.load(sys.stdin)["body"]).decode()
key = re.search(r"<key>([^<]*)</key>", body)
print("key=" + (key.group(1) if key else "(none)"),
      *sorted(re.findall(r"<localpath>([^<]*)</localpath>", body)))'
}
first=$(changes 1)
[[ $first == 'key=k '*'\a.txt'* ]] || fail "the first push holds '$first', not the key and a.txt"
[[ $(changes 2) == "$first" ]] || fail "the second push holds '$(changes 2)', the first '$first'"
status=$(answers /status) || fail "/status after the failed pushes: no answer"
[[ $status == *'<realtime>1</realtime>'* ]] || fail "/status after the failed pushes: $status"
kill -0 "$helper" 2>/dev/null || fail "hxntfs ended: $(tail -n 5 "$work/output.txt")"
say "passed: $(wc -l <"$work/standin/requests.log") pushes answered deep, each a parse failure"
