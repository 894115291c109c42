#!/usr/bin/env bash
# The service programs under wine's service control manager, asked from the Linux side. ctest of
# the Windows tree runs it (scripts/test.sh's Windows part, in its wine prefix and with its
# wineserver running):
#
#   win-service-test.sh ntfs BUILD_DIR
#     hxntfs.exe registers itself as a service (its /registerService switch), the OS layer's
#     service registry (hx-os-tool) starts it, curl asks /status, /check, /filelock and /locked on
#     127.0.0.1:42742, the registry stops it (the program ends with its stop lines in the log),
#     and /unregisterService removes it; in the console meanwhile, /help and the exit codes 70
#     (a refused configuration) and 73 (a server that cannot start: the port is the service's);
#     a second start then logs into the log file the first one made.
#   win-service-test.sh watchdog BUILD_DIR
#     hxntfs.exe and hxsched.exe registered the same way; hxsched, started as a service with a
#     stand-in web server (php) and stand-ins named httpd.exe and mongod.exe, sees them and hxntfs,
#     starts hxntfs again after it has stopped, and stops on the stop request.
#
# Both use port 42742 and the service names hxntfs and hxsched of the one wine prefix: ctest runs
# them under the locks hx_port_42742 and hx_wine_services. Every wait is bounded and says what it
# saw last.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The programs run from a folder whose names hold letters outside ASCII (Latin letters whose UTF-8
# bytes lie in 0x80-0x9F, Greek, CJK); wine turns names between UTF-16 and the Linux side's bytes
# in the locale's character set.
export LC_ALL=C.UTF-8
install_folders=("Prögramme" "Härbex-ÄÖÜß" "Ωmega-資料")
work=$build/service-test/$mode/${install_folders[0]}/${install_folders[1]}/${install_folders[2]}
port=42742
key="svc-test-key"
last=""

say() { printf '[win-service-test %s] %s\n' "$mode" "$*"; }
fail() {
  say "FAILED: $*" >&2
  for log in "$work"/*/*.log; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/wine-services.sh"
answers() { curl -sS -m 10 "http://127.0.0.1:$port$1"; }
# The reply of a GET of PATH with the form fields given as name=value (encoded by curl).
ask() {
  local path=$1 field args=()
  shift
  for field in "$@"; do args+=(--data-urlencode "$field"); done
  curl -sS -m 10 -G "http://127.0.0.1:$port$path" "${args[@]}"
}
expect() {  # expect PATH TEXT: the reply of PATH is exactly TEXT
  local got
  got=$(answers "$1") || fail "GET $1: no answer"
  [[ $got == "$2" ]] || fail "GET $1: got '$got', want '$2'"
}
log_has() { grep -qF -- "$2" "$1" && echo "found"; }

# A program folder with the client TLS files the service's start needs and its configuration.
program_folder() {
  local name=$1 exe=$2 dir=$work/$1
  mkdir -p "$dir"
  cp "$exe" "$dir/"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$dir/clientca.pem" \
    -subj /CN=svc-test-ca -days 2 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.csr" \
    -subj /CN=svc-test-client 2>/dev/null
  openssl x509 -req -in "$work/client.csr" -CA "$dir/clientca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/client.pem" -days 2 2>/dev/null
  cat "$work/client.pem" "$work/client.key" > "$dir/clientcert.pem"
}

# Registers `name` with the program's own switch; the registry then knows it as stopped.
register() {
  local name=$1 exe=$2
  wine_run "$exe" /registerService "/displayName=Harbex $name" "/description=Harbex $name test" \
    /startup=manual </dev/null >"$work/register-$name.txt" 2>&1 ||
    fail "$name /registerService: $(cat "$work/register-$name.txt")"
  wait_for 30 "$name registered and stopped" in_state "$name" stopped
}
unregister() {
  local name=$1 exe=$2
  wine_run "$exe" /unregisterService </dev/null >/dev/null 2>&1 || fail "$name /unregisterService"
  wait_for 30 "$name removed" gone "$name"
}
start() {
  registry start "$1" >/dev/null || fail "start $1: $(registry start "$1")"
  wait_for 60 "$1 running" in_state "$1" running
}
stop() {
  registry stop "$1" >/dev/null || fail "stop $1"
  wait_for 60 "$1 stopped" in_state "$1" stopped
}

cleanup() {
  set +e
  for name in hxsched hxntfs; do
    [[ $(state "$name") == running ]] && registry stop "$name" >/dev/null
  done
  [[ -n ${php_pid:-} ]] && kill "$php_pid" 2>/dev/null
  for image in httpd.exe mongod.exe; do
    for _ in 1 2 3 4 5 6 7 8; do
      wine_run "$build/os/hx-os-tool.exe" processes kill "$image" </dev/null >/dev/null 2>&1 || break
    done
  done
  for name in hxsched hxntfs; do
    [[ -f $work/$name/$name.exe ]] && wine_run "$work/$name/$name.exe" /unregisterService \
      </dev/null >/dev/null 2>&1
  done
}
trap cleanup EXIT

remove_left_over hxsched hxntfs
rm -rf "$build/service-test/$mode"
mkdir -p "$work"
# Each folder from the test's own down holds the one below it under its real name: nothing was
# made under another spelling of a name beside it.
one_spelling() {
  local folder=$build/service-test/$mode name got
  for name in "${install_folders[@]}"; do
    got=$(ls -A "$folder")
    [[ $got == "$name" ]] || fail "$folder holds '$got', want '$name' alone"
    folder=$folder/$name
  done
}
program_folder hxntfs "$build/ntfshelper/hxntfs.exe"
ntfs=$work/hxntfs/hxntfs.exe
printf '[settings]\nhelperkey = %s\n' "$key" > "$work/hxntfs/config.ini"
register hxntfs "$ntfs"

if [[ $mode == ntfs ]]; then
  start hxntfs
  wait_for 60 "hxntfs answers on $port" answers /status
  status=$(answers /status)
  want='^<helperstatus><meta><version>19\.1</version><realtime>0</realtime><username>[^<]+'
  want+='</username><filelocks>0</filelocks></meta></helperstatus>$'
  [[ $status =~ $want ]] || fail "/status: $status"
  expect /check '<ntfscheck><result><perm></perm><status>ok</status><version>19.1</version></result></ntfscheck>'
  doc=$work/hxntfs/locked-doc.txt
  echo "content" > "$doc"
  win=$(winepath -w "$doc" 2>/dev/null | tr -d '\r')
  [[ $win != *" "* ]] || fail "the test folder's Windows path holds a blank: $win"
  slashed=${win//\\//}
  status_rdl='<filelock><result><status>1</status><lockstatus>RDL</lockstatus></result></filelock>'
  ok_lock='<filelock><result><status>1</status><lockstatus></lockstatus></result></filelock>'
  no_lock='<filelock><result><status>0</status><lockstatus></lockstatus></result></filelock>'
  locked_0='<locked><result><status>0</status></result></locked>'
  locked_1='<locked><result><status>1</status></result></locked>'
  # Rows of "REPLY PATH FIELD...": the reply of each request is exactly the text named REPLY.
  check_rows() {
    local want path fields
    while read -r want path fields; do
      read -ra fields <<<"$fields"
      got=$(ask "$path" "${fields[@]}") || fail "GET $path ${fields[*]}: no answer"
      [[ $got == "${!want}" ]] || fail "GET $path ${fields[*]}: got '$got', want '${!want}'"
    done
  }
  check_rows <<TABLE
ok_lock /filelock path=$win op=lock context=svc allowread=0 key=$key
status_rdl /filelock path=$win op=status context=svc key=$key
TABLE
  [[ $(answers /status) == *'<filelocks>1</filelocks>'* ]] || fail "/status while locked"
  # In the console, from a folder of its own: the help serves nothing, a configuration the
  # helper refuses ends it with 70, and a server that cannot start (too few threads, or the port
  # that the service holds) with 73.
  program_folder console "$build/ntfshelper/hxntfs.exe"
  console() {  # console CONFIG ARGS...: the exit code of a run on that config.ini
    printf '[settings]\n%s\n' "$1" > "$work/console/config.ini"
    shift
    local code=0
    (cd "$work/console" && wine_run "$work/console/hxntfs.exe" "$@" </dev/null \
      >"$work/console/output.txt" 2>&1) || code=$?
    echo "$code"
  }
  [[ $(console "" /help) == 0 ]] || fail "/help: $(cat "$work/console/output.txt")"
  grep -qF "Harbex Helper Service" "$work/console/output.txt" ||
    fail "/help printed: $(cat "$work/console/output.txt")"
  while read -r want config; do
    got=$(console "$config")
    [[ $got == "$want" ]] || fail "console run on '$config': exit code $got, want $want"
  done <<TABLE
70 cacheexpiry = 24
70 threadpoolsize = -100
73 threadmaxthreads = 0
73 helperkey = another
TABLE
  [[ $(answers /status) == *'<filelocks>1</filelocks>'* ]] || fail "/status after the console runs"
  # The same file spelled with "/" is another key: the probe's open for writing meets the held
  # handle, which lets nobody in; once that is released, the probe succeeds.
  check_rows <<TABLE
locked_0 /locked path=$slashed key=$key
no_lock /filelock path=$win op=lock context=svc key=wrong
ok_lock /filelock path=$win op=unlock context=svc key=$key
locked_1 /locked path=$slashed key=$key
locked_0 /locked path=$win-missing key=$key
TABLE
  stop hxntfs
  log=$work/hxntfs/hxntfs.log
  for line in "HELPER VERSION: 19.1" "settings.bind address = 127.0.0.1" "misc.enable = 0" \
    "Realtime Indexing Disabled because it is disabled in configuration..." \
    "filelock op:lock path: $win context: svc allowread: 0 result: 1 lockstatus: " \
    "filelock operation: Malformed Request, Check Helper Key " \
    "Failed to Open File $slashed for Lock: 32" \
    "File Path doesn't exist for lock: $win-missing"; do
    grep -qF -- "$line" "$log" || fail "hxntfs.log lacks '$line'"
  done
  curl -sS -m 5 "http://127.0.0.1:$port/status" >/dev/null 2>&1 && fail "port $port still answers"
  # The second start logs into the file the first one made.
  start hxntfs
  wait_for 60 "hxntfs answers on $port again" answers /status
  stop hxntfs
  starts=$(grep -cF "HELPER VERSION: 19.1" "$log" || true)
  [[ $starts == 2 ]] || fail "hxntfs.log holds $starts starts, want 2"
  one_spelling
  unregister hxntfs "$ntfs"
  say "passed"
  exit 0
fi

# The watchdog: a stand-in web server that answers the status request as the platform does,
# and processes named as the web server and the database.
program_folder hxsched "$build/watchdog/hxsched.exe"
sched=$work/hxsched/hxsched.exe
web=$(free_port)
cat > "$work/status.php" <<'PHP'
<?php
header('Content-Type: text/xml');
echo '<?xml version="1.0" encoding="UTF-8"?><commands><status><version>20.2</version>'
   . '<OS>NELVOR_CLOUD</OS></status></commands>';
PHP
php -n -S "127.0.0.1:$web" "$work/status.php" >"$work/php.log" 2>&1 &
php_pid=$!
wait_for 30 "stand-in web server" curl -sS -m 5 "http://127.0.0.1:$web/core/getsystemstatus"
running() { wine_run "$build/os/hx-os-tool.exe" processes find "$1" </dev/null 2>&1 | tr -d '\r'; }
for image in httpd.exe mongod.exe; do
  cp "$build/watchdog/hx-stand-in.exe" "$work/$image"
  (cd "$work" && exec wine "$work/$image" </dev/null >/dev/null 2>&1) &
  wait_for 30 "stand-in $image running" running "$image"
done
printf '[settings]\nfrequency = 1\nserverurl = http://127.0.0.1:%s\n' "$web" \
  > "$work/hxsched/hxwatchdog.ini"
register hxsched "$sched"
start hxntfs
wait_for 60 "hxntfs answers on $port" answers /check
start hxsched
slog=$work/hxsched/hxwatchdog.log
wait_for 60 "the watchdog's view of the stack" log_has "$slog" "Found Apache: OK Mongo: OK"
# The helper goes away: stopped through the service control manager. (A killed service process
# would do on Windows, but wine's manager does not notice the end of a service's process: the
# service reads running for good and takes no start or stop.)
registry stop hxntfs >/dev/null || fail "stop hxntfs"
wait_for 60 "the watchdog restarting hxntfs" log_has "$slog" "====> Restarting NTFS"
wait_for 60 "hxntfs answering again" answers /check
starts=$(grep -cF "***********HX HELPER LOG STARTUP **********" "$work/hxntfs/hxntfs.log")
((starts == 2)) || fail "hxntfs started $starts times, not twice"
stop hxsched
# The stop request ends the worker in its order, after the banner of the start.
order=$(grep -oE 'HXWATCHDOG VERSION: 20\.2\.0\.5095|Startup HXWorker Thread|Shutdown HXWorker Thread|-- HxWatchdog Exiting\.\.\.|HXWorker Thread exited' "$slog" | paste -sd '|')
[[ $order == "HXWATCHDOG VERSION: 20.2.0.5095|Startup HXWorker Thread|Shutdown HXWorker Thread|-- HxWatchdog Exiting...|HXWorker Thread exited" ]] ||
  fail "hxwatchdog.log's start and stop lines: $order"
stop hxntfs
one_spelling
unregister hxsched "$sched"
unregister hxntfs "$ntfs"
say "passed"
