#!/usr/bin/env bash
# Fails when code compiled for Windows passes narrow text where a path is meant. On Windows every
# narrow file call reads its bytes in the ANSI code page, and a std::filesystem::path made from a
# std::string (or read back with .string()) reads each byte as one character, so our UTF-8 paths
# with any non-ASCII letter name another file or none. The sound forms are the UTF-8 helpers of
# pkg/compat/compat.h (Utf8Path, Utf8String, OpenFile, OpenStream, StatPath, MakeDir, RenamePath,
# RemovePath, GetEnv), the wide calls of the OS layer and POCO's own file classes.
#
# The code is read as the compiler reads it: clang-query (Debian's clang-tools-16) parses every
# source of ours in the compile commands of the Windows trees ($HX_WIN_BUILD_DIR, default
# build-win/, and its 32-bit tree i686/) with the mingw target, the mingw headers and each
# command's own definitions and include folders, and matches in the syntax tree (headers of ours
# included; those of the system and the libraries not):
# - a std::filesystem::path constructed from a narrow text (char pointer or array, std::string,
#   std::string_view), which takes in the implicit conversions: `Utf8Path(dir) / name` with a
#   std::string name, a std::filesystem function given a std::string; a path appended, joined or
#   assigned a narrow text; a path read back with .string()/.generic_string();
# - a file stream (or filebuf) constructed or opened with a narrow text, also through
#   make_shared/make_unique/allocate_shared/construct_at/make_optional;
# - the C runtime's and POSIX's calls with a path or command line (fopen, _fsopen, open, stat,
#   rename, remove, system, _popen, the _spawn and _exec families, ...), the environment calls
#   (getenv, ...), the Win32 "A" forms, LibRaw's open_file, TinyXML's LoadFile/SaveFile and
#   YAML::LoadFile of a narrow text;
# - RocksDB's opens, which are sound only because scripts/build-windows.sh builds RocksDB with
#   -DWITH_WINDOWS_UTF8_FILENAMES=ON: without it the check fails, and names each open.
# A fixed ASCII literal as the path is sound (for every call but the environment, "A" forms and
# read-backs). u8"..." and wide texts are sound. A file clang cannot parse fails the check, with
# its errors: a file not read is not checked.
#
#   check-narrow-calls.sh [--tests] [FOLDER...]
#
# FOLDERs (or files) are relative to the root; all by default. Test code (*_test.cpp,
# *_testing.h and the testing/, testdata/, fuzz/, fuzzing/ and pkg/testenv/ folders) is read
# only with --tests: a test names its own folders under the temporary folder, and the wine tests
# of the programs are what runs them from a folder with non-ASCII letters. Build the Windows tree
# first (scripts/build-windows.sh). The files are parsed in parallel ($HX_JOBS, default all
# cores). HX_WIN_RECIPE names the build recipe read for the RocksDB switch (default
# scripts/build-windows.sh).
#
# The allow-list, scripts/narrow-calls.allow, names the rare justified calls: one line each,
#   <file>: <text of the flagged line, as printed, without the indent>  # <why it is sound>
# A line without its reason, or one that matches nothing any more, is itself a finding.
#
# Exit status: 0 when nothing is found, 1 with findings (each printed as file:line: what: code),
# 2 when there is no Windows tree to read or no clang-query, 3 when a file could not be parsed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WIN_BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
exec python3 "$ROOT/scripts/narrow_calls.py" "$ROOT" "$WIN_BUILD" "$ROOT/scripts/narrow-calls.allow" \
  "${HX_WIN_RECIPE:-$ROOT/scripts/build-windows.sh}" "$@"
