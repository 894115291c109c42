# Helpers of the scripts that run Windows programs as services under wine (win-*-test.sh);
# sourced after the script has set `build` (its Windows build tree) and defined `fail`.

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
# The Windows form of a Linux path.
win() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
