# Sourced by scripts/test.sh and scripts/soak.sh: what a run of the suites needs around ctest.
# Expects ROOT and WIN_BUILD to be set.

# The NTFS helper listens on its fixed port 42742, which lies in Linux's ephemeral range: a client
# socket of another test may be given it as its local port and hold it while that test runs. Where
# this run may (as root), the port is kept out of the ephemeral range; the setting is added to, not
# replaced, and lasts until the machine restarts.
reserve_port() {
  local file=/proc/sys/net/ipv4/ip_local_reserved_ports current
  current="$(cat "$file" 2>/dev/null)" || return 0
  if [[ ",$current," != *",$1,"* ]]; then
    { echo "${current:+$current,}$1" >"$file"; } 2>/dev/null || true
  fi
}

# True when this machine has the mingw-w64 cross-compiler and wine.
windows_side_present() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null
}

# True in a CI run (CI set to anything but "false"), where nothing may be left out unseen.
in_ci() {
  [[ -n ${CI:-} && ${CI:-} != false ]]
}

# Whether this run takes in the Windows side: 0 when it does. HX_WINDOWS=0 leaves it out; so does
# a machine without the cross-compiler or wine, except in CI, where that fails the run (status 1;
# scripts/install-deps.sh installs both). The reason is printed with the prefix given.
windows_side_wanted() {
  local prefix=$1
  if [[ ${HX_WINDOWS:-1} == 0 ]]; then
    echo "$prefix Windows side left out (HX_WINDOWS=0)"
    return 2
  fi
  windows_side_present && return 0
  if in_ci; then
    echo "$prefix FAILED: no mingw-w64 cross-compiler or no wine on this machine (scripts/install-deps.sh installs both; HX_WINDOWS=0 leaves the Windows side out)" >&2
    return 1
  fi
  echo "$prefix Windows side left out: no mingw-w64 cross-compiler or no wine on this machine"
  return 2
}

# The Windows tests run under wine in a private wine prefix under the build tree (made at first
# use, reporting Windows 10), with one wineserver kept running from before ctest until
# wine_down. Without it every test process waits about 3 s for wine to let go of ctest's output
# pipe.
wine_up() {
  export WINEPREFIX="$WIN_BUILD/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # wine turns file names between UTF-16 and the Linux side's bytes in the locale's character
  # set: in the C locale it makes no file whose name holds a letter outside ASCII at all.
  export LC_ALL=C.UTF-8
  # The wine session's windows (the panel's GUI tests) go to the test display; the session takes
  # its display when its wineserver starts. ncurses picks its Windows console driver only without
  # a terminal name.
  if [[ -n ${HX_TEST_DISPLAY:-} ]]; then export DISPLAY="$HX_TEST_DISPLAY"; fi
  unset TERM
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    wineboot --init </dev/null >/dev/null 2>&1
    winecfg /v win10 </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true  # starts wine's own services outside ctest
  # The desktop's process too, kept for the whole run (see os/testing/hx-wine-desktop/main.cpp):
  # started by a test, it would keep that test's output pipe, and ctest waiting on it, open.
  local keeper="$WIN_BUILD/os/testing/hx-wine-desktop.exe" ready="$WINEPREFIX/desktop-ready"
  if [[ -f $keeper ]]; then
    rm -f "$ready"
    (wine "$keeper" "$(winepath -w "$ready" 2>/dev/null | tr -d '\r')" </dev/null >/dev/null 2>&1 &)
    local i
    for ((i = 0; i < 300; i++)); do [[ -f $ready ]] && break; sleep 0.1; done
    [[ -f $ready ]] || echo "[wine] the desktop did not start within 30 s" >&2
  fi
}

wine_down() {
  wineserver -k 2>/dev/null || true
}

# ctest over a build tree (arguments after the tree go to ctest). A tree without tests (one whose
# configuration failed, or an empty one) fails the run rather than passing it with none.
tree_ctest() {
  local tree=$1
  shift
  ctest --test-dir "$tree" --output-on-failure --no-tests=error -j "$JOBS" "$@"
}

# ctest over the Windows build tree (arguments go to ctest). A Windows test that hangs is ended
# after 120 s.
windows_ctest() {
  tree_ctest "$WIN_BUILD" --timeout 120 "$@"
}
