#!/usr/bin/env bash
# The realtime indexer's walk under wine over an external folder whose location holds letters
# outside ASCII, with a link to a folder in it and a link back to its top. wine makes no links itself (CreateSymbolicLinkW
# answers success and makes nothing), so the tree and its links are made here on the Linux side,
# and the walk's test then runs with HX_TEST_LINKED_TREE naming the tree's top folder. ctest of the
# Windows tree runs it (in scripts/test.sh's wine prefix):
#
#   win-folder-link-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine turns names between UTF-16 and the Linux side's bytes in the locale's character set.
export LC_ALL=C.UTF-8
root=$(dirname "$0")
top=$(mktemp -d "$build/folder-link-test.XXXXXX")
trap 'rm -rf "$top" "$top.txt"' EXIT
office="$top/Prögramme/Härbex-ÄÖÜß/Ωmega-資料/Büro-資料"
mkdir -p "$office/Ordner-Ü"
echo a >"$office/Akte-Ω.txt"
echo b >"$office/Ordner-Ü/innen-資.txt"
ln -s "Ordner-Ü" "$office/Verknüpfung"
# A link back to the folder the walk starts at: listed, not entered.
ln -s "$office" "$office/Ordner-Ü/zurück"
win=$(winepath -w "$top" 2>/dev/null | tr -d '\r')
[[ -n $win ]] || { echo "[win-folder-link-test] FAILED: no Windows path for $top" >&2; exit 1; }
out=$top.txt
HX_TEST_LINKED_TREE=$win "$root/wine-run.sh" wine \
  "$build/ntfshelper/sync/hx_ntfshelper_sync_test.exe" \
  --gtest_filter=FolderCacheNonAsciiTest.ExternalFolderIsWalkedAndItsFolderLinkFollowed \
  </dev/null >"$out" 2>&1 || { cat "$out"; exit 1; }
cat "$out"
# A skipped test (the tree not seen) is no pass.
grep -q '^\[  PASSED  \] 1 test' "$out" && ! grep -q '^\[  SKIPPED \]' "$out" ||
  { echo "[win-folder-link-test] FAILED: the walk's test did not run and pass" >&2; exit 1; }
