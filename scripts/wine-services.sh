# Helpers of the scripts that run Windows programs as services under wine (win-*-test.sh);
# sourced after the script has set `build` (its Windows build tree) and defined `say` and `fail`.

# skip WHY: the script cannot run here (a server it needs is missing) and is skipped (exit 77),
# except in CI (CI set to anything but "false"), where that fails it.
skip() {
  [[ -n ${CI:-} && ${CI:-} != false ]] && fail "$* (in CI nothing is skipped)"
  say "skipped: $*"
  exit 77
}

# wine_run PROGRAM.exe [ARGS...]: a program run in the foreground, through wine-run.sh, which
# starts it once more when wine could not create its process on a loaded machine (the program
# never ran). A program started in the background, whose pid the script keeps, runs under wine
# itself.
hx_wine=$(type -P wine || echo wine)
hx_wine_run=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine-run.sh
wine_run() { "$hx_wine_run" "$hx_wine" "$@"; }

# The OS layer's service registry, as the Windows programs use it.
registry() { wine_run "$build/os/hx-os-tool.exe" services "$@" </dev/null 2>&1 | tr -d '\r'; }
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
# end_started: ends the background processes the script started (its `pids`) and waits for each;
# for the script's exit trap, so it never fails.
end_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
# The install folder of the tests that run programs from a folder with non-ASCII letters under
# WORK: letters whose UTF-8 bytes lie in 0x80-0x9F (Ä Ö Ü ß), Greek and CJK.
install_folder() { echo "$1/Prögramme/Härbex-ÄÖÜß/Ωmega-資料"; }
# only_entries DIR PATTERN...: DIR holds an entry for each PATTERN (a glob) and nothing else, as
# Linux lists it: wine keeps each Windows name as its UTF-8 text, so a file made under a name the
# program read in another code page shows as an entry of its own beside the real one.
only_entries() {
  local dir=$1 entry pat ok
  shift
  [[ -d $dir ]] || fail "no folder $dir"
  while IFS= read -r -d '' entry; do
    entry=${entry##*/}
    ok=""
    for pat in "$@"; do
      # shellcheck disable=SC2053  # the pattern is a glob
      [[ $entry == $pat ]] && { ok=1; break; }
    done
    [[ -n $ok ]] || fail "$dir holds '$entry' besides $* (entries: $(ls -A "$dir" | tr '\n' ' '))"
  done < <(find "$dir" -mindepth 1 -maxdepth 1 -print0)
  for pat in "$@"; do
    compgen -G "$dir/$pat" >/dev/null ||
      fail "$dir has no $pat (entries: $(ls -A "$dir" | tr '\n' ' '))"
  done
}
# only_path ROOT SUB: each folder from ROOT down to ROOT/SUB holds only the next one of SUB (the
# folders of an install path, with no mis-encoded twin beside any of them).
only_path() {
  local dir=$1 part
  IFS=/ read -ra parts <<<"$2"
  for part in "${parts[@]}"; do
    only_entries "$dir" "$part"
    dir=$dir/$part
  done
}
# The port comes from below the system's range of ephemeral ports: a port of that range, free
# when chosen, can be taken as the source port of another test's outgoing connection before the
# program binds it (seen when a flood of connections ran beside a start).
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000):
    port = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
PY
}

# private_etcd DIR [TLS]: a private etcd (Debian's) on free loopback ports, its data and log in
# DIR; `ep` is its client address, and its pid joins `pids` (the script's clean-up ends them).
# With TLS, a folder holding ca.pem, etcd.pem and etcd-key.pem (tls_material), it speaks TLS
# and takes only clients with a certificate of that authority; `ep` is then "https://...", and
# `etcd_tls` holds etcdctl's flags for it (client.pem and client-key.pem of TLS).
private_etcd() {
  local peer scheme=http tls_flags=()
  etcd_tls=()
  ep=127.0.0.1:$(free_port)
  peer=127.0.0.1:$(free_port)
  if [[ -n ${2:-} ]]; then
    scheme=https
    tls_flags=(--cert-file "$2/etcd.pem" --key-file "$2/etcd-key.pem" --trusted-ca-file "$2/ca.pem"
               --client-cert-auth)
    etcd_tls=(--cacert "$2/ca.pem" --cert "$2/client.pem" --key "$2/client-key.pem")
  fi
  etcd --name wintest --data-dir "$1/etcd" --log-level error --logger zap \
    --log-outputs "$1/etcd.txt" --listen-client-urls "$scheme://$ep" --advertise-client-urls \
    "$scheme://$ep" --listen-peer-urls "http://$peer" --initial-advertise-peer-urls "http://$peer" \
    --initial-cluster "wintest=http://$peer" "${tls_flags[@]}" &
  pids+=($!)
  if [[ -n ${2:-} ]]; then
    ep=https://$ep
    wait_for 30 "private etcd" curl -sf --cacert "$2/ca.pem" --cert "$2/client.pem" \
      --key "$2/client-key.pem" "$ep/health"
  else
    wait_for 30 "private etcd" curl -sf "http://$ep/health"
  fi
}
# tls_material DIR: an authority (ca.pem) and, signed by it, a server certificate for 127.0.0.1
# (etcd.pem, etcd-key.pem) and a client certificate (client.pem, client-key.pem), made in DIR.
tls_material() {
  local d=$1 name
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=hx test ca" \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem" 2>/dev/null || fail "make the test authority"
  for name in etcd client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=hx test $name" \
      -keyout "$d/$name-key.pem" -out "$d/$name.csr" 2>/dev/null || fail "make the $name key"
    openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
      -days 2 -out "$d/$name.pem" -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n') \
      2>/dev/null || fail "sign the $name certificate"
    rm -f "$d/$name.csr"
  done
  rm -f "$d/ca.srl"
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
# hold_up WHAT PORT EXE [GET_PATH [POST_PATH [HEADER_LINE [REFUSED_STATUS]]]]: the program file
# EXE's listener on the loopback PORT, against the probe: floods of head and chunked body bytes
# leave its process's memory bounded and the connection closed, slow clients leave room for a new
# request, framing HTTP/1.1 does not allow is refused, a listener full of one address's
# connections answers others; with REFUSED_STATUS, requests without HEADER_LINE are refused on
# their heads with it, their bodies unread.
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
