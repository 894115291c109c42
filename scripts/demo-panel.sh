#!/usr/bin/env bash
# The control panel on a demo install root, on the current X display ($DISPLAY).
#
#   scripts/demo.sh --panel
#
# Builds hxpanel and the OS layer's test programs, makes a throw-away install root with a
# web-application manifest, version.txt, the web server's configuration (ports 8080 and 443), the
# nssm.exe stand-in, and a state folder of its own (HX_OS_STATE_DIR) in which the service
# "hxetcd" is registered and running (a sleeper) and "hxntfs" registered and stopped. Then it
# runs hxpanel from that root until its window is closed; the first status pass comes 7 seconds
# after the window opens. Everything it started is stopped and the root removed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_BUILD_DIR:-$ROOT/build}"
say() { printf '\n== %s\n' "$*"; }
[[ -n ${DISPLAY:-} ]] || { echo "no X display: set DISPLAY (for example from scripts/servers.sh start display)" >&2; exit 1; }

say "build"
HX_BUILD_DIR="$BUILD" "$ROOT/scripts/build.sh" hxpanel hx-os-tool hx-test-sleeper >/dev/null
TOOL="$BUILD/os/testing/hx-os-tool"
SLEEPER="$BUILD/os/testing/hx-test-sleeper"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx-panel-demo.XXXXXX")"
R="$WORK/install root"
export HX_OS_STATE_DIR="$WORK/state"
cleanup() {
  "$TOOL" services stop hxetcd >/dev/null 2>&1 || true
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

say "demo install root: $R"
mkdir -p "$R/htdocs/public" "$R/apache/conf/extra" "$R/etcd"
cp "$BUILD/panel/hxpanel" "$R/hxpanel"
printf '<manifest><Version>23.1.0</Version></manifest>\n' >"$R/htdocs/public/manifest.xml"
printf '2.4' >"$R/version.txt"
printf 'Listen 8080\n' >"$R/apache/conf/httpd.conf"
printf 'Listen 443\n' >"$R/apache/conf/extra/httpd-ssl.conf"
cp "$SLEEPER" "$R/etcd/etcd.exe"
# The nssm.exe stand-in: the test tool behind the wrapper's install, set, get and remove.
sed "s|@TOOL@|$TOOL|" >"$R/nssm.exe" <<'NSSM'
#!/bin/sh
tool='@TOOL@'
p='SYSTEM\CurrentControlSet\Services\'"$2"'\Parameters'
case "$1" in
  install) "$tool" services create "$2" "\"$0\"" || exit 3
           exec "$tool" registry set "$p" Application "$3" ;;
  set) exec "$tool" registry set "$p" "$3" "$4" ;;
  get) exec "$tool" registry read "$p" "$3" ;;
  remove) [ "$3" = confirm ] || exit 2; exec "$tool" services delete "$2" ;;
  *) exit 2 ;;
esac
NSSM
chmod +x "$R/nssm.exe"
"$TOOL" services create --display "etcd" hxetcd "\"$R/etcd/etcd.exe\""
"$TOOL" services create --display "Harbex Helper" hxntfs "\"$R/hxntfs.exe\""
"$TOOL" services start hxetcd
echo "hxetcd: $("$TOOL" services state hxetcd), hxntfs: $("$TOOL" services state hxntfs)"

say "hxpanel (close its window to end the demo)"
(cd / && "$R/hxpanel") || true
say "hxpanel.log"
cat "$R/hxpanel.log"
