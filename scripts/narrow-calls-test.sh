#!/usr/bin/env bash
# The narrow-call check (scripts/narrow_calls.py, run by check-narrow-calls.sh) against a table of
# forms: every line of testdata/narrow-calls/narrow_forms.cpp marked NARROW is reported and no
# other; sound_forms.cpp gives no finding while the RocksDB recipe has its UTF-8 switch, and its
# RocksDB open and the recipe are reported when the switch is off; a file clang cannot parse
# fails the check. The files are given to the check as a Windows tree's compile commands.
#
#   narrow-calls-test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Without the cross-compiler's headers or clang-query there is nothing to check with: skipped
# (77), except in CI, where scripts/install-deps.sh installs both.
for tool in x86_64-w64-mingw32-g++-posix "${HX_CLANG_QUERY:-clang-query-16}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "[narrow-calls-test] $tool is missing (scripts/install-deps.sh installs it)" >&2
    [[ -n ${CI:-} && ${CI:-} != false ]] && exit 1
    exit 77
  fi
done
top=$(mktemp -d "${TMPDIR:-/tmp}/hx-narrow-calls-test.XXXXXX")
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/src" "$top/build-win"
cp "$here"/testdata/narrow-calls/*.cpp "$here"/testdata/narrow-calls/*.h "$top/src/"
printf '%s\n' 'int broken( {' >"$top/src/broken.cpp"
: >"$top/allow"
cat >"$top/recipe-on.sh" <<'SH'
lib_rocksdb() {
  cmake_lib "$work" rocksdb "$src" "$prefix" -DPORTABLE=ON -DWITH_WINDOWS_UTF8_FILENAMES=ON \
    -DWITH_ZLIB=ON
}
SH
sed 's/-DWITH_WINDOWS_UTF8_FILENAMES=ON //' "$top/recipe-on.sh" >"$top/recipe-off.sh"
# The compile commands of a Windows tree holding the given sources.
tree() {
  python3 - "$top" "$@" <<'PY'
import json, sys
top, files = sys.argv[1], sys.argv[2:]
flags = ('x86_64-w64-mingw32-g++-posix -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX '
         f'-D_WIN32_WINNT=0x0A00 -I{top}/src -O2 -Wall -Wextra -std=c++23')
json.dump([{'directory': f'{top}/build-win', 'file': f'{top}/src/{f}',
            'command': f'{flags} -o {f}.obj -c {top}/src/{f}'} for f in files],
          open(f'{top}/build-win/compile_commands.json', 'w'))
PY
}
check() {  # recipe, then the check's own arguments; its output in $top/out, status in $rc
  rc=0
  python3 "$here/narrow_calls.py" "$top" "$top/build-win" "$top/allow" "$top/$1" "${@:2}" \
    >"$top/out" 2>"$top/err" || rc=$?
}
fail() { echo "[narrow-calls-test] FAILED: $*" >&2; cat "$top/out" "$top/err" >&2; exit 1; }

tree narrow_forms.cpp
check recipe-on.sh
((rc == 1)) || fail "narrow forms: exit status $rc, not 1"
want=$(grep -n '// NARROW$' "$top/src/narrow_forms.cpp" | cut -d: -f1 | sort -n | uniq)
got=$(sed -n 's|^src/narrow_forms.cpp:\([0-9]*\): .*|\1|p' "$top/out" | sort -n | uniq)
if [[ $want != "$got" ]]; then
  echo "missed (line: code):" >&2
  comm -23 <(echo "$want") <(echo "$got") | while read -r n; do
    [[ -n $n ]] && echo "  $n: $(sed -n "${n}p" "$top/src/narrow_forms.cpp")" >&2
  done
  echo "reported but sound:" >&2
  comm -13 <(echo "$want") <(echo "$got") | while read -r n; do
    [[ -n $n ]] && echo "  $n: $(sed -n "${n}p" "$top/src/narrow_forms.cpp")" >&2
  done
  fail "narrow forms: the reported lines differ from the marked ones"
fi
echo "[narrow-calls-test] narrow forms: all $(echo "$want" | wc -l) reported"

tree sound_forms.cpp
check recipe-on.sh
((rc == 0)) && ! [[ -s $top/out ]] || fail "sound forms: exit status $rc, findings above"
echo "[narrow-calls-test] sound forms: none reported"

check recipe-off.sh
((rc == 1)) || fail "RocksDB switch off: exit status $rc, not 1"
grep -q '^src/sound_forms.cpp:[0-9]*: RocksDB opened by a narrow name' "$top/out" ||
  fail "RocksDB switch off: the open is not reported"
grep -q 'recipe-off.sh: lib_rocksdb does not build RocksDB with -DWITH_WINDOWS_UTF8_FILENAMES=ON' \
  "$top/out" || fail "RocksDB switch off: the recipe is not reported"
echo "[narrow-calls-test] RocksDB switch off: the open and the recipe reported"

# An allow-list line lets its call pass; a line without a reason is a finding.
line=$(grep -n 'std::ifstream in(name);' "$top/src/narrow_forms.cpp" | cut -d: -f1)
tree narrow_forms.cpp
echo "src/narrow_forms.cpp: std::ifstream in(name);  // NARROW  # a test of the list" >"$top/allow"
check recipe-on.sh
! grep -q "^src/narrow_forms.cpp:$line:" "$top/out" || fail "allow-list: the allowed line is reported"
echo "src/narrow_forms.cpp: std::ifstream in(name);  // NARROW" >"$top/allow"
check recipe-on.sh
grep -q '^allow:1: not "<file>: <code>  # <why>"' "$top/out" || fail "allow-list: a line without reason passes"
: >"$top/allow"
echo "[narrow-calls-test] allow-list: a reasoned line passes its call, one without a reason fails"

tree sound_forms.cpp broken.cpp
check recipe-on.sh
((rc == 3)) && grep -q 'could not parse 1 of 2 files' "$top/err" ||
  fail "a file clang cannot parse: exit status $rc, not 3"
echo "[narrow-calls-test] a file clang cannot parse fails the check"
