# Helpers of the scripts that run Windows programs as services under wine (win-*-test.sh);
# sourced after the script has set `build` (its Windows build tree) and defined `say` and `fail`.

# skip WHY: the script cannot run here (a server it needs is missing) and is skipped (exit 77),
# except in CI (CI set to anything but "false"), where that fails it.
skip() {
  [[ -n ${CI:-} && ${CI:-} != false ]] && fail "$* (in CI nothing is skipped)"
  say "skipped: $*"
  exit 77
}

# The OS layer's service registry, as the Windows programs use it.
registry() { wine "$build/os/hx-os-tool.exe" services "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { registry state "$1" || true; }
# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; its last output is kept in
# `last`, and named in the failure when the time is up.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until last=$("$@" 2>&1); do
    ((SECONDS < deadline)) || fail "$what: not within $limit s (last: ${last:-nothing})"
    sleep 0.2
  done
}
in_state() { local s; s=$(state "$1"); echo "$s"; [[ $s == "$2" ]]; }
# Succeeds (printing the registry's answer) once the service is not registered.
gone() { local s; s=$(state "$1"); [[ $s != stopped && $s != running && $s != *pending* ]] && echo "$s"; }
# remove_left_over NAME...: a registration of these services that an ended run of the script left
# behind (a time-out of ctest ends a script before its cleanup) is stopped and removed, and the
# script says so; the one wine prefix keeps them until then, and registering them again fails.
remove_left_over() {
  local name s answer
  for name in "$@"; do
    s=$(state "$name")
    gone "$name" >/dev/null && continue
    say "removing the registration of $name ($s) that an ended run left behind"
    if [[ $s != stopped ]]; then
      registry stop "$name" >/dev/null || true
      wait_for 60 "the left $name stopped" in_state "$name" stopped
    fi
    # One that the last run removed may still be on its way out ("marked for delete").
    answer=$(registry delete "$name") || [[ $answer == *"marked for delete"* ]] ||
      fail "delete the left $name: $answer"
    wait_for 30 "the left $name removed" gone "$name"
  done
}
# The Windows form of a Linux path.
win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# private_etcd DIR: a private etcd (Debian's) on free loopback ports, its data and log in DIR;
# `ep` is its client address, and its pid joins `pids` (the script's clean-up ends them).
private_etcd() {
  local peer
  ep=127.0.0.1:$(free_port)
  peer=127.0.0.1:$(free_port)
  etcd --name wintest --data-dir "$1/etcd" --log-level error --logger zap \
    --log-outputs "$1/etcd.txt" --listen-client-urls "http://$ep" --advertise-client-urls \
    "http://$ep" --listen-peer-urls "http://$peer" --initial-advertise-peer-urls "http://$peer" \
    --initial-cluster "wintest=http://$peer" &
  pids+=($!)
  wait_for 30 "private etcd" curl -sf "http://$ep/health"
}
# private_mongo DIR: a private MongoDB-wire server (scripts/install-deps.sh's, under
# .tools/congodb) on a free port, its output in DIR/mongo.txt; HX_TEST_MONGO names it, and its pid
# joins `pids`.
private_mongo() {
  local port congodb
  port=$(free_port)
  congodb=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/congodb
  (cd "$congodb" && PORT=$port exec node serve.mjs </dev/null >"$1/mongo.txt" 2>&1) &
  pids+=($!)
  wait_for 30 "private MongoDB-wire server" grep -q READY "$1/mongo.txt"
  HX_TEST_MONGO=mongodb://127.0.0.1:$port
}

# The Linux build's hostile-client probe (pkg/http/server/testing/probe/main.cpp), against which
# the scripts hold the Windows programs' listeners: a program under wine is a Linux process, whose
# memory the probe reads. need_hostile_probe skips the script without it.
hostile_probe=${HX_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/pkg/http/server/testing/hx-hostile-probe
need_hostile_probe() {
  [[ -x $hostile_probe ]] || skip "no $hostile_probe (the Linux build, scripts/build.sh)"
}
# wine_pid EXE: the Linux pid of the one process that runs the program file EXE (a Linux path; its
# Windows form is on the process's command line, and only this run's work folder holds it).
wine_pid() {
  local exe_win found
  exe_win=$(win "$1")
  found=$(pgrep -f -x -- "$(printf '%s' "$exe_win" | sed 's/[][\\.^$*+?(){}|]/\\&/g')( .*)?" || true)
  [[ -n $found && $found != *$'\n'* ]] || { echo "processes of $exe_win: ${found:-none}"; return 1; }
  echo "$found"
}
# hold_up WHAT PORT EXE [GET_PATH [POST_PATH [HEADER_LINE]]]: the program file EXE's listener on
# the loopback PORT, against the probe: floods of head and chunked body bytes leave its process's
# memory bounded and the connection closed, and slow clients leave room for a new request.
hold_up() {
  local what=$1 port=$2 exe=$3 pid out
  shift 3
  wait_for 30 "the process of $exe" wine_pid "$exe"
  pid=$last
  say "$what (port $port, pid $pid) against hostile clients"
  out=$(timeout 300 "$hostile_probe" "$port" "$pid" "$@" 2>&1) ||
    fail "$what did not hold up against hostile clients: $out"
  sed "s/^/[$what] /" <<<"$out"
  kill -0 "$pid" 2>/dev/null || fail "$what ended after the hostile clients"
}
