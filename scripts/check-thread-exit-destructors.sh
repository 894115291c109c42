#!/usr/bin/env bash
# Fails when a program of the Windows trees has a thread_local object with a destructor. With the
# mingw-w64 toolchain (GCC's emulated thread-local storage over winpthreads) a thread's
# thread_local storage is freed when the thread ends, before the destructors of the objects in
# it run; each destructor then reads freed memory and frees what it finds there, which corrupts
# the heap. Values of each thread with a destructor belong in os/thread_slot.h, and a library
# that has such an object is built without it (see scripts/build-windows.sh).
#
# Such an object registers its destructor through __cxa_thread_atexit when a thread first uses
# it, which the linker brings in only then: every program the trees link ($HX_WIN_BUILD_DIR,
# default build-win/, and its 32-bit tree i686/) is read for that symbol, and a program that has
# it is named with the functions that call it.
#
#   check-thread-exit-destructors.sh
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
say() { printf '[check-thread-exit-destructors] %s\n' "$*" >&2; }

found=0 read=0
check_tree() {
  local tree=$1 tools=$2 exe
  [[ -f $tree/build.ninja ]] || return 0
  while read -r exe; do
    [[ -f $tree/$exe ]] || continue
    read=$((read + 1))
    "$tools-nm" "$tree/$exe" 2>/dev/null | grep -q ' T _*__cxa_thread_atexit$' || continue
    found=$((found + 1))
    say "$tree/$exe has thread_local objects with destructors, made in:"
    "$tools-objdump" -d -C "$tree/$exe" |
      awk '/^[0-9a-f]+ <.*>:$/ { fn = $0 } /(call|jmp).*<_*__cxa_thread_atexit>/ { print "  " fn }' |
      sort -u >&2
  done < <(ninja -C "$tree" -t targets all | sed -n 's/^\(.*\.exe\): CXX_EXECUTABLE_LINKER.*/\1/p')
}
check_tree "$WIN_BUILD" x86_64-w64-mingw32
check_tree "$WIN_BUILD/i686" i686-w64-mingw32
if ((read == 0)); then
  say "no program in $WIN_BUILD: build the Windows trees first (scripts/build-windows.sh)"
  exit 1
fi
if ((found > 0)); then
  say "$found of $read program(s) have thread_local objects with destructors"
  exit 1
fi
say "$read programs of the Windows trees read; none has a thread_local object with a destructor"
