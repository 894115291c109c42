#!/usr/bin/env bash
# Cross-builds the Windows side into build-win/ (or $HX_WIN_BUILD_DIR) with mingw-w64: installs
# the packages (scripts/install-deps.sh), cross-builds the libraries the Windows side links from
# Debian's source packages into two prefixes kept outside the clone, configures build-win/ with
# cmake/mingw-w64.cmake and builds it (with the control panel's 32-bit tree build-win/i686 inside
# it). Extra arguments are targets to build (all by default).
#
# Three library chains, each with a prefix of its own in $HX_WIN_CACHE (default
# ~/.cache/harbex-win):
# - the 64-bit chain (lib_all: GoogleTest, TinyXML, OpenSSL, SQLCipher, POCO, cpp-httplib, the
#   MongoDB C driver, gRPC's dependencies (abseil, protobuf, re2, c-ares), RocksDB, LMDB,
#   xxHash, libmemcached, Qpid Proton, libcurl, libjpeg-turbo, libpng, libgd, LibRaw, yaml-cpp,
#   CLI11, nlohmann-json, ncurses) in libs-<hash>;
# - gRPC with our mends (lib_all_grpc: the patch files of scripts/grpc-mends/, which the Linux
#   build applies too) in grpc-<hash>, built on the 64-bit chain's prefix;
# - the 32-bit chain of the control panel (lib_all32: nlohmann-json, GoogleTest, POCO, libpng,
#   expat, wxWidgets, built with cmake/mingw-w64-i686.cmake) in libs32-<hash>.
# A chain's hash covers the functions it runs (and, for the 32-bit one, its toolchain file; for
# gRPC's, the mends and the 64-bit prefix it builds on): a prefix is built when missing or when
# one of them changes, and reused otherwise, so editing a library of one chain never rebuilds
# another, and editing a mend rebuilds gRPC alone. A new prefix replaces the older ones of its own
# chain only. `--libs` only makes sure both prefixes exist and prints their paths.
#
# The recipe is a set of functions `lib_<name> WORK PREFIX`, each fetching its own source
# package (fetch_source) and installing into PREFIX, and the two chains, which call them in order
# through `step` (which prints each one's time). A new library is a new function and one step
# line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HX_WIN_BUILD_DIR:-$ROOT/build-win}"
JOBS="${HX_JOBS:-$(nproc)}"
CACHE="${HX_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/harbex-win}"
TC="$ROOT/cmake/mingw-w64.cmake"
TC32="$ROOT/cmake/mingw-w64-i686.cmake"
MINGW=x86_64-w64-mingw32
log() { printf '[build-windows] %s\n' "$*"; }

# ---------------------------------------------------------------------------------------------
# The library recipe. A chain's prefix hash covers the functions below that the chain runs:
# editing one rebuilds the prefixes of the chains that run it on the next run.

# Source packages through a private apt configuration (lib_sources, fetch_source) and gRPC's
# source with our mends (lib_grpc_source), shared with the Linux build of gRPC.
# shellcheck source=scripts/debian-source.sh
source "$ROOT/scripts/debian-source.sh"

lib_gtest() {
  local work=$1 prefix=$2
  cmake -S /usr/src/googletest -B "$work/b-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=23 -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work/b-gtest" -j"$JOBS" >/dev/null
  cmake --install "$work/b-gtest" >/dev/null
}

lib_tinyxml() {
  local work=$1 prefix=$2
  fetch_source "$work" tinyxml/bookworm
  cd "$work"/src/tinyxml-2.6.2
  for f in tinystr tinyxml tinyxmlerror tinyxmlparser; do
    $MINGW-g++-posix -O2 -DTIXML_USE_STL -c $f.cpp -o $f.o
  done
  $MINGW-ar rcs "$prefix/lib/libtinyxml.a" tinystr.o tinyxml.o tinyxmlerror.o tinyxmlparser.o
  cp tinyxml.h tinystr.h "$prefix/include/"
  cat > "$prefix/lib/pkgconfig/tinyxml.pc" <<PC
Name: TinyXml
Description: simple, small, C++ XML parser
Version: 2.6.2
Libs: -L$prefix/lib -ltinyxml
Cflags: -I$prefix/include -DTIXML_USE_STL
PC
}

lib_openssl() {
  local work=$1 prefix=$2
  fetch_source "$work" openssl/bookworm
  cd "$work"/src/openssl-3.*/
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$MINGW- \
    --prefix="$prefix" --libdir=lib CC=gcc-posix CXX=g++-posix >/dev/null
  make -j"$JOBS" build_libs >/dev/null 2>&1
  make install_dev >/dev/null
}

# SQLite with SQLCipher's AES page codec over OpenSSL's libcrypto. The amalgamation is generated
# natively (it needs tclsh), then cross-compiled.
lib_sqlcipher() {
  local work=$1 prefix=$2
  fetch_source "$work" sqlcipher/bookworm
  mkdir -p "$work/b-sqlcipher" && cd "$work/b-sqlcipher"
  "$work"/src/sqlcipher-3.4.1/configure --enable-tempstore=yes CFLAGS=-DSQLITE_HAS_CODEC >/dev/null
  make sqlite3.c >/dev/null 2>&1
  $MINGW-gcc-posix -O2 -c sqlite3.c -o sqlcipher.o -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL \
    -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -I"$prefix/include" 2>/dev/null
  $MINGW-ar rcs "$prefix/lib/libsqlcipher.a" sqlcipher.o
  mkdir -p "$prefix/include/sqlcipher" && cp sqlite3.h "$prefix/include/sqlcipher/"
  cat > "$prefix/lib/pkgconfig/sqlcipher.pc" <<PC
Name: SQLCipher
Description: SQL database engine with an AES page codec
Version: 3.4.1
Libs: -L$prefix/lib -lsqlcipher -lcrypto -lws2_32 -lcrypt32 -lgdi32 -luser32 -ladvapi32
Cflags: -I$prefix/include/sqlcipher
PC
}

lib_poco() {
  local work=$1 prefix=$2 src off=""
  fetch_source "$work" poco/bookworm
  src=$(echo "$work"/src/poco-1.11.*)
  # wincrypt.h (reached through iphlpapi.h) defines TIMESTAMP_REQUEST, an enumerator here.
  sed -i 's|^#include "Poco/Net/ICMPPacketImpl.h"$|&\n#undef TIMESTAMP_REQUEST|' \
    "$src/Net/include/Poco/Net/ICMPv4PacketImpl.h"
  for c in JWT DATA DATA_SQLITE DATA_MYSQL DATA_POSTGRESQL DATA_ODBC MONGODB REDIS PDF \
           PAGECOMPILER PAGECOMPILER_FILE2PAGE ACTIVERECORD ACTIVERECORD_COMPILER ENCODINGS \
           APACHECONNECTOR CPPPARSER POCODOC PROMETHEUS TESTS; do off+=" -DENABLE_$c=OFF"; done
  cmake -S "$src" -B "$work/b-poco" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DHX_WIN_PREFIX="$prefix" \
    -DCMAKE_CXX_FLAGS="-isystem $prefix/include" -DCMAKE_C_FLAGS="-isystem $prefix/include" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_XML=ON -DENABLE_JSON=ON -DENABLE_NET=ON -DENABLE_UTIL=ON -DENABLE_CRYPTO=ON -DENABLE_ZIP=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON $off "${@:3}" >/dev/null
  cmake --build "$work/b-poco" -j"$JOBS" >/dev/null
  cmake --install "$work/b-poco" >/dev/null
}

# cpp-httplib is one header (the tests' HTTP servers). Debian's installed httplib.h is the split
# one whose code lives in the Linux .so; the source package has the whole header.
lib_httplib() {
  local work=$1 prefix=$2
  fetch_source "$work" cpp-httplib/bookworm
  cp "$work"/src/cpp-httplib-*/httplib.h "$prefix/include/"
  cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: 0.11.4
Requires: openssl
Cflags: -I$prefix/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
PC
}

# The MongoDB C driver (libbson and libmongoc), static, TLS through Windows' own SChannel. Fixes:
# its sources include <Windows.h>, <DbgHelp.h>, <Mstcpip.h>, <WinDNS.h> and link Bcrypt and
# Dnsapi, names the lower-case mingw files answer only in lower case; its DNS code passes char
# strings to the Win32 "T" types, so UNICODE stays undefined for it; mingw has no aligned_alloc
# (C11's, taken by the C version test), so the portable fall-back applies; the +dfsg source
# has no bundled zlib, Debian's libz-mingw-w64-dev (its static libz.a) stands in.
lib_mongoc() {
  local work=$1 prefix=$2 src inc=/usr/share/mingw-w64/include h
  fetch_source "$work" mongo-c-driver/bookworm
  src=$(echo "$work"/src/mongo-c-driver-1.23.*)
  mkdir -p "$work/mongoc-include"
  for h in Windows DbgHelp Mstcpip WinDNS; do
    ln -sf "$inc/${h,,}.h" "$work/mongoc-include/$h.h"
  done
  sed -i 's/Bcrypt\.lib/bcrypt.lib/' "$src/src/libmongoc/CMakeLists.txt"
  sed -i 's/RESOLV_LIBRARIES Dnsapi/RESOLV_LIBRARIES dnsapi/' "$src/build/cmake/FindResSearch.cmake"
  sed -i 's/^#if __STDC_VERSION__ >= 201112L$/& \&\& !defined(_WIN32)/' \
    "$src/src/libbson/src/bson/bson-memory.c"
  cmake -S "$src" -B "$work/b-mongoc" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DHX_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="-isystem $work/mongoc-include -UUNICODE -U_UNICODE" -DBUILD_VERSION=1.23.1 \
    -DENABLE_MONGOC=ON -DENABLE_BSON=ON -DENABLE_STATIC=ON -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_SSL=WINDOWS -DENABLE_SASL=OFF -DENABLE_ZLIB=SYSTEM \
    -DZLIB_LIBRARY=/usr/$MINGW/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$MINGW/include \
    -DENABLE_SNAPPY=OFF -DENABLE_ZSTD=OFF -DENABLE_ICU=OFF -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF \
    -DENABLE_MONGODB_AWS_AUTH=OFF -DENABLE_UNINSTALL=OFF -DENABLE_SHM_COUNTERS=OFF >/dev/null
  cmake --build "$work/b-mongoc" -j"$JOBS" >/dev/null
  cmake --install "$work/b-mongoc" >/dev/null
}

# fetch_upstream WORK PACKAGE: the upstream tarball of a source package alone, for the two whose
# Debian part (debian.tar.xz) is not on the mirror (apt-get source then downloads but does not
# unpack); Debian's patches to them only touch the Linux packaging.
fetch_upstream() {
  local work=$1 pkg=$2
  (cd "$work/src" && APT_CONFIG=$work/apt/apt.conf apt-get source -qq --download-only "$pkg" \
    >/dev/null 2>&1 || true)
  tar -xf "$(echo "$work"/src/"${pkg%/*}"_*.orig.tar.*)" -C "$work/src"
}

# cmake_lib WORK NAME SOURCE PREFIX ARGS...: a static Release build of a CMake project into
# PREFIX, in WORK/b-NAME.
cmake_lib() {
  local work=$1 name=$2 src=$3 prefix=$4
  shift 4
  cmake -S "$src" -B "$work/b-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" \
    -DHX_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
  cmake --build "$work/b-$name" -j"$JOBS" >/dev/null
  cmake --install "$work/b-$name" >/dev/null
}

# Debian's libz-mingw-w64-dev has libz.a and libz.dll.a side by side, and FindZLIB takes the
# import library: zlib is named by path for every library below that links it.
HX_ZLIB=(-DZLIB_LIBRARY=/usr/$MINGW/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$MINGW/include)

# Debian's options.h patch makes absl's string_view/optional/any/variant its own types; the
# project's C++ standard is propagated to it.
lib_abseil() {
  local work=$1 prefix=$2
  fetch_source "$work" abseil/bookworm
  cmake_lib "$work" abseil "$(echo "$work"/src/abseil-2022*/)" "$prefix" \
    -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON
}

# The libraries only: protoc and grpc_cpp_plugin are Debian's native ones.
lib_protobuf() {
  local work=$1 prefix=$2
  fetch_source "$work" protobuf/bookworm
  cmake_lib "$work" protobuf "$(echo "$work"/src/protobuf-3.21.*/)" "$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_WITH_ZLIB=ON \
    "${HX_ZLIB[@]}"
}

# The +dfsg source lacks the generated tables (perl_groups.cc, unicode_casefold.cc,
# unicode_groups.cc): they are generated natively, as Debian does, from bookworm's unicode-data,
# downloaded (not installed) and unpacked into the work folder.
lib_re2() {
  local work=$1 prefix=$2 src
  fetch_source "$work" re2/bookworm
  src=$(echo "$work"/src/re2-2022*/)
  mkdir -p "$work/unicode"
  (cd "$work/unicode" && apt-get download -qq unicode-data >/dev/null 2>&1 &&
   dpkg-deb -x unicode-data_*.deb root)
  sed -i "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$work/unicode/root/usr/share/unicode\"|" \
    "$src/re2/unicode.py"
  (cd "$src" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
  cmake_lib "$work" re2 "$src" "$prefix" -DRE2_BUILD_TESTING=OFF
}

# Debian's CVE-2023-31130 patch uses INADDRSZ, which glibc's <arpa/nameser_compat.h> defines and
# mingw does not: c-ares's own NS_INADDRSZ is the same constant.
lib_cares() {
  local work=$1 prefix=$2 src
  fetch_source "$work" c-ares/bookworm
  src=$(echo "$work"/src/c-ares-1.*/)
  sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g' "$src/src/lib/inet_net_pton.c"
  cmake_lib "$work" cares "$src" "$prefix" \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

# gRPC with our mends, every dependency from the 64-bit chain's prefix ($LIBS_PREFIX), installed
# into a prefix of its own; the libraries only (the code generator is Debian's native
# grpc_cpp_plugin).
# Compiled through ccache with paths below the work folder taken as relative, so that a build
# after a mend changed compiles again only what the mend touched.
lib_grpc() {
  local work=$1 prefix=$2
  lib_grpc_source "$work"
  export CCACHE_BASEDIR=$work
  cmake_lib "$work" grpc "$(echo "$work"/src/grpc-1.51.*/)" "$prefix" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DHX_WIN_PREFIX="$LIBS_PREFIX" -DHX_WIN_GRPC_PREFIX="$prefix" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package \
    -DgRPC_ZLIB_PROVIDER=package "${HX_ZLIB[@]}" -DOPENSSL_ROOT_DIR="$LIBS_PREFIX"
}

# The memory store's compression: the library only (its command-line program is not needed).
lib_lz4() {
  local work=$1 prefix=$2
  fetch_source "$work" lz4/bookworm
  cmake_lib "$work" lz4 "$(echo "$work"/src/lz4-1.9.*/)build/cmake" "$prefix" \
    -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF -DBUILD_STATIC_LIBS=ON
}

# port/win calls the Win32 "T" macros with char strings (GetModuleHandle("kernel32.dll"),
# CreateFile(char*)): UNICODE/_UNICODE are undefined again for it. Its CMakeLists turns ccache
# on by itself. File names are UTF-8, as every path of ours (WITH_WINDOWS_UTF8_FILENAMES: the
# wide file calls), where the default reads them in the ANSI code page. Without its per-thread
# performance counters (NPERF_CONTEXT, which nothing of ours reads): they are a thread_local
# object with a destructor, and with this toolchain a thread's thread_local storage is freed
# before such destructors run at the thread's end, so each ending thread freed a pointer read
# from freed memory (a heap left corrupt; a crash where the heap is checked).
lib_rocksdb() {
  local work=$1 prefix=$2
  fetch_source "$work" rocksdb/bookworm
  cmake_lib "$work" rocksdb "$(echo "$work"/src/rocksdb-*/)" "$prefix" \
    -DCMAKE_CXX_FLAGS="-UUNICODE -U_UNICODE -DNPERF_CONTEXT" -DCMAKE_C_FLAGS="-UUNICODE -U_UNICODE" \
    -DCCACHE_FOUND=OFF -DROCKSDB_BUILD_SHARED=OFF -DROCKSDB_INSTALL_ON_WINDOWS=ON \
    -DWITH_GFLAGS=OFF -DWITH_TESTS=OFF -DWITH_BENCHMARK_TOOLS=OFF -DWITH_CORE_TOOLS=OFF \
    -DWITH_TOOLS=OFF -DWITH_TRACE_TOOLS=OFF -DWITH_LIBURING=OFF -DWITH_JNI=OFF \
    -DFAIL_ON_WARNINGS=OFF -DPORTABLE=ON -DWITH_ZLIB=ON -DWITH_WINDOWS_UTF8_FILENAMES=ON \
    "${HX_ZLIB[@]}"
}

# Debian's Makefile builds for Linux only: the two C files, compiled directly.
lib_lmdb() {
  local work=$1 prefix=$2 src
  fetch_source "$work" lmdb/bookworm
  src=$(echo "$work"/src/lmdb-0.9.*/libraries/liblmdb)
  mkdir -p "$work/b-lmdb"
  $MINGW-gcc-posix -O2 -pthread -c "$src/mdb.c" -o "$work/b-lmdb/mdb.o" 2>/dev/null
  $MINGW-gcc-posix -O2 -pthread -c "$src/midl.c" -o "$work/b-lmdb/midl.o"
  $MINGW-gcc-ar-posix rcs "$prefix/lib/liblmdb.a" "$work/b-lmdb/mdb.o" "$work/b-lmdb/midl.o"
  cp "$src/lmdb.h" "$prefix/include/"
  cat > "$prefix/lib/pkgconfig/lmdb.pc" <<PC
Name: LMDB
Description: Lightning Memory-Mapped Database
Version: 0.9.24
Libs: -L$prefix/lib -llmdb
Cflags: -I$prefix/include
PC
}

# Its .pc file names /usr as the prefix whatever the install prefix: it is set right.
lib_xxhash() {
  local work=$1 prefix=$2
  fetch_source "$work" xxhash/bookworm
  cmake_lib "$work" xxhash "$(echo "$work"/src/xxhash-0.8.*/)cmake_unofficial" "$prefix" \
    -DXXHASH_BUILD_XXHSUM=OFF
  sed -i "s|^prefix=.*|prefix=$prefix|" "$prefix/lib/pkgconfig/libxxhash.pc"
}

# libmemcached (the CMake-built 1.1 line), the libraries only; its configuration-string parser
# is generated with the native bison and flex. Its connect code hands gai_strerror's "T" string to
# char functions: UNICODE stays undefined for it. The .pc file names the shared libraries only:
# it gets the static archives in link order.
lib_memcached() {
  local work=$1 prefix=$2
  fetch_upstream "$work" libmemcached/bookworm
  cmake_lib "$work" memcached "$(echo "$work"/src/libmemcached-1.1.*/)" "$prefix" \
    -DCMAKE_CXX_FLAGS="-UUNICODE -U_UNICODE" -DCMAKE_C_FLAGS="-UUNICODE -U_UNICODE" \
    -DBUILD_TESTING=OFF -DENABLE_MEMASLAP=OFF -DENABLE_SASL=OFF
  sed -i "s|^Libs: .*|Libs: -L$prefix/lib -lmemcachedutil -lmemcached -lhashkit -lp9y -lws2_32|" \
    "$prefix/lib/pkgconfig/libmemcached.pc"
}

# Qpid Proton's C core, its IOCP proactor and the C++ binding, static, TLS through Windows' own
# SChannel. Fixes: the sources include <Ws2tcpip.h>, <Schnlsp.h>, <WinInet.h> and link Rpcrt4,
# names the lower-case mingw files answer only in lower case; the Win32 code passes char strings
# to the "T" functions (UNICODE undefined for it); win_iocp.cpp declares pni_events_update
# extern and defines it static, and schannel.cpp assigns `false` to a pointer and passes OID
# strings (const) where the mingw prototypes take void*, which MSVC lets pass (the first two
# mended, the last with -fpermissive). Its shared libraries do not link under mingw: only the
# static targets are built, and installed by hand (users need PN_CPP_DECLARE_STATIC and
# PROTON_DECLARE_STATIC).
lib_proton() {
  local work=$1 prefix=$2 src inc=/usr/share/mingw-w64/include h flags
  fetch_upstream "$work" qpid-proton/bookworm
  src=$(echo "$work"/src/qpid-proton-0.*)
  mkdir -p "$work/proton-include"
  for h in Ws2tcpip Schnlsp WinInet; do ln -sf "$inc/${h,,}.h" "$work/proton-include/$h.h"; done
  sed -i 's/set (PLATFORM_LIBS ws2_32 Rpcrt4)/set (PLATFORM_LIBS ws2_32 rpcrt4)/' "$src/c/CMakeLists.txt"
  sed -i 's/set (SSL_LIB Crypt32.lib Secur32.lib)/set (SSL_LIB crypt32 secur32)/' "$src/c/CMakeLists.txt"
  sed -i 's/^void pni_events_update(iocpdesc_t \*iocpd, int events);$/static &/' \
    "$src/c/src/proactor/win_iocp.cpp"
  sed -i 's/^\(\s*tmpctx = \)false;/\1NULL;/' "$src/c/src/ssl/schannel.cpp"
  flags="-isystem $work/proton-include -UUNICODE -U_UNICODE"
  cmake -S "$src" -B "$work/b-proton" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" \
    -DHX_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_STATIC_LIBS=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -fpermissive" -DSSL_IMPL=schannel \
    -DSASL_IMPL=none -DBUILD_CPP=ON -DBUILD_GO=OFF -DBUILD_PYTHON=OFF -DBUILD_RUBY=OFF \
    -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TOOLS=OFF -DENABLE_WARNING_ERROR=OFF \
    -DENABLE_UNDEFINED_ERROR=OFF -DENABLE_LINKTIME_OPTIMIZATION=OFF -DENABLE_FUZZ_TESTING=OFF \
    -DENABLE_BENCHMARKS=OFF >/dev/null
  cmake --build "$work/b-proton" -j"$JOBS" -- qpid-proton-cpp-static qpid-proton-core-static \
    qpid-proton-proactor-static >/dev/null 2>&1
  mkdir -p "$prefix/include/proton"
  cp -r "$work/b-proton/c/include/proton/." "$src/cpp/include/proton/." "$prefix/include/proton/"
  cp "$work/b-proton/cpp/libqpid-proton-cpp-static.a" "$prefix/lib/libqpid-proton-cpp.a"
  cp "$work/b-proton/c/libqpid-proton-core-static.a" "$prefix/lib/libqpid-proton-core.a"
  cp "$work/b-proton/c/libqpid-proton-proactor-static.a" "$prefix/lib/libqpid-proton-proactor.a"
}

# libcurl, static, TLS through SChannel (Windows' certificate store), no LDAP; users of the static
# library get CURL_STATICLIB from its CMake package.
lib_curl() {
  local work=$1 prefix=$2
  fetch_source "$work" curl/bookworm
  cmake_lib "$work" curl "$(echo "$work"/src/curl-7.*/)" "$prefix" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON -DCURL_ZLIB=ON "${HX_ZLIB[@]}"
}

# The picture libraries of `bootstrap` (the JPEG thumbnailer, libgd's decoding and resampling,
# LibRaw's raw previews) and their sources; they come after lib_sources, whose apt setup they use.
lib_picture_sources() {
  fetch_source "$1" libjpeg-turbo/bookworm libgd2/bookworm libraw/bookworm
}

# libjpeg-turbo with the libjpeg 6b interface (library version 62); without SIMD, which would
# need an assembler the machine does not have. Its programs are built and installed too.
lib_jpeg() {
  local work=$1 prefix=$2
  cmake -S "$(echo "$work"/src/libjpeg-turbo-2.*/)" -B "$work/b-jpeg" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF >/dev/null 2>&1
  cmake --build "$work/b-jpeg" -j"$JOBS" >/dev/null
  cmake --install "$work/b-jpeg" >/dev/null
}

lib_png() {
  local work=$1 prefix=$2
  fetch_source "$work" libpng1.6/bookworm
  mkdir -p "$work/b-png" && cd "$work/b-png"
  "$work"/src/libpng1.6-1.6.*/configure --host=$MINGW --disable-shared --prefix="$prefix" \
    CC=$MINGW-gcc-posix >/dev/null
  make -j"$JOBS" >/dev/null
  make install >/dev/null
}

# libgd with PNG and JPEG only, static: its users need -DBGDWIN32 -DNONDLL (no dllimport) and its
# dependencies on the link line; zlib is Debian's libz-mingw-w64-dev, by path, so that the
# import library beside it is never taken.
lib_gd() {
  local work=$1 prefix=$2 zlib=/usr/$MINGW/lib/libz.a
  cmake -S "$(echo "$work"/src/libgd2-2.*/)" -B "$work/b-gd" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DHX_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DENABLE_PNG=ON -DENABLE_JPEG=ON -DENABLE_CPP=OFF \
    -DZLIB_LIBRARY=$zlib -DZLIB_INCLUDE_DIR=/usr/$MINGW/include >/dev/null 2>&1
  cmake --build "$work/b-gd" -j"$JOBS" >/dev/null
  cmake --install "$work/b-gd" >/dev/null
  sed -i -e '/^Requires.private:/d' -e 's|^Cflags: .*|& -DBGDWIN32 -DNONDLL|' \
    -e "s|^Libs: .*|Libs: -L\${libdir} -lgd -lpng16 -ljpeg $zlib|" "$prefix/lib/pkgconfig/gdlib.pc"
}

# LibRaw 0.20 through its own mingw makefile (the library only), static (-DLIBRAW_NODLL for it
# and its users), archived with the cross tools.
lib_raw() {
  local work=$1 prefix=$2 src
  src=$(echo "$work"/src/libraw-0.*/)
  cd "$src"
  make -f Makefile.mingw -j"$JOBS" lib/libraw.a CC=$MINGW-gcc-posix CXX=$MINGW-g++-posix \
    CFLAGS="-O2 -I. -w -DLIBRAW_NODLL" >/dev/null
  $MINGW-gcc-ar-posix rcs "$prefix/lib/libraw.a" object/*.o
  mkdir -p "$prefix/include/libraw" && cp libraw/*.h "$prefix/include/libraw/"
  cat > "$prefix/lib/pkgconfig/libraw.pc" <<PC
Name: libraw
Description: Raw image decoder library
Version: 0.20.2
Libs: -L$prefix/lib -lraw -lws2_32
Cflags: -I$prefix/include/libraw -I$prefix/include -DLIBRAW_NODLL
PC
}

# Debian's CVE-2024-8176 patch tests `XML_DTD == 1`; CMake's template defines XML_DTD empty.
# Users of the static library need -DXML_STATIC.
lib_expat() {
  local work=$1 prefix=$2 src
  fetch_source "$work" expat/bookworm
  src=$(echo "$work"/src/expat-2.*/expat)
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
  cmake -S "$src" -B "$work/b-expat" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF >/dev/null
  cmake --build "$work/b-expat" -j"$JOBS" >/dev/null
  cmake --install "$work/b-expat" >/dev/null
}

# wxWidgets' Windows port, static, with the libraries the panel uses (base, core, adv) and
# without the large ones it does not (web view, styled text, rich text, ribbon, property grid,
# AUI, HTML, XRC, media, OpenGL). Debian's source has no bundled zlib/png/jpeg/tiff/expat: zlib
# is Debian's mingw package, png and expat come from this prefix, jpeg and tiff are off.
lib_wx() {
  local work=$1 prefix=$2
  fetch_source "$work" wxwidgets3.2/bookworm
  mkdir -p "$work/b-wx" && cd "$work/b-wx"
  "$work"/src/wxwidgets3.2-3.2.*/configure --host=$MINGW --build=x86_64-pc-linux-gnu \
    --with-msw --disable-shared --prefix="$prefix" CC=$MINGW-gcc-posix CXX=$MINGW-g++-posix \
    CPPFLAGS="-I$prefix/include -DXML_STATIC" LDFLAGS="-L$prefix/lib" \
    --with-zlib=sys --with-libpng=sys --with-expat=sys --without-libjpeg --without-libtiff \
    --with-regex=builtin --without-opengl --disable-webview --disable-stc --disable-richtext \
    --disable-ribbon --disable-propgrid --disable-aui --disable-html --disable-xrc \
    --disable-mediactrl --disable-debugreport >/dev/null
  make -j"$JOBS" >/dev/null
  make install >/dev/null
}

# ncurses with its Windows console driver (chosen at run time when TERM is unset, empty,
# "unknown" or "#win32con"), wide characters, libraries only. Static users need -DNCURSES_STATIC,
# which the .pc files do not carry: it is added to them.
lib_ncurses() {
  local work=$1 prefix=$2
  fetch_source "$work" ncurses/bookworm
  mkdir -p "$work/b-ncurses" && cd "$work/b-ncurses"
  "$work"/src/ncurses-6.*/configure --host=$MINGW --build=x86_64-pc-linux-gnu \
    --prefix="$prefix" CC=$MINGW-gcc-posix --enable-term-driver --enable-sp-funcs \
    --enable-widec --without-shared --with-normal --without-debug --without-ada \
    --without-cxx-binding --without-manpages --without-progs --without-tests \
    --disable-home-terminfo --disable-db-install --without-libtool --enable-pc-files \
    --with-pkg-config-libdir="$prefix/lib/pkgconfig" >/dev/null
  make -j"$JOBS" libs >/dev/null
  make install.libs >/dev/null
  sed -i 's/^Cflags: /Cflags: -DNCURSES_STATIC /' "$prefix"/lib/pkgconfig/{ncurses,panel,menu,form}w.pc
}

lib_yamlcpp() {
  local work=$1 prefix=$2
  fetch_source "$work" yaml-cpp/bookworm
  cmake -S "$(echo "$work"/src/yaml-cpp-*/)" -B "$work/b-yamlcpp" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=ON >/dev/null
  cmake --build "$work/b-yamlcpp" -j"$JOBS" >/dev/null
  cmake --install "$work/b-yamlcpp" >/dev/null
}

# Header-only (the in-memory registry tree that the tests' fake registry keeps, the server stack's
# JSON), installed from its source package with its CMake package files (find_package).
lib_nlohmann() {
  local work=$1 prefix=$2
  fetch_source "$work" nlohmann-json3/bookworm
  cmake -S "$(echo "$work"/src/nlohmann-json3-*/)" -B "$work/b-nlohmann" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_INSTALL_PREFIX="$prefix" -DJSON_BuildTests=OFF \
    -DJSON_Install=ON >/dev/null
  cmake --install "$work/b-nlohmann" >/dev/null
}

# Header-only; installed for its CMake package files.
lib_cli11() {
  local work=$1 prefix=$2
  fetch_source "$work" cli11/bookworm
  cmake -S "$(echo "$work"/src/cli11-*/)" -B "$work/b-cli11" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_INSTALL_PREFIX="$prefix" -DCLI11_BUILD_TESTS=OFF \
    -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF -DCLI11_PRECOMPILED=OFF >/dev/null
  cmake --install "$work/b-cli11" >/dev/null
}

lib_all() {
  local work=$1 prefix=$2 inc=/usr/share/mingw-w64/include
  mkdir -p "$prefix"/{include,lib/pkgconfig}
  # Mixed-case Windows header names used by POCO (the mingw headers are lower-case); header-only
  # Boost from the native package, in a folder of its own (never all of /usr/include).
  ln -sf $inc/winsock2.h "$prefix/include/Winsock2.h"
  ln -sf $inc/iphlpapi.h "$prefix/include/Iphlpapi.h"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  step sources lib_sources "$work"
  step gtest lib_gtest "$work" "$prefix"
  step tinyxml lib_tinyxml "$work" "$prefix"
  step openssl lib_openssl "$work" "$prefix"
  step sqlcipher lib_sqlcipher "$work" "$prefix"
  step poco lib_poco "$work" "$prefix"
  step httplib lib_httplib "$work" "$prefix"
  step mongoc lib_mongoc "$work" "$prefix"
  step abseil lib_abseil "$work" "$prefix"
  step protobuf lib_protobuf "$work" "$prefix"
  step re2 lib_re2 "$work" "$prefix"
  step c-ares lib_cares "$work" "$prefix"
  step lz4 lib_lz4 "$work" "$prefix"
  step rocksdb lib_rocksdb "$work" "$prefix"
  step lmdb lib_lmdb "$work" "$prefix"
  step xxhash lib_xxhash "$work" "$prefix"
  step memcached lib_memcached "$work" "$prefix"
  step proton lib_proton "$work" "$prefix"
  step curl lib_curl "$work" "$prefix"
  step pictures-src lib_picture_sources "$work"
  step jpeg lib_jpeg "$work" "$prefix"
  step png lib_png "$work" "$prefix"
  step gd lib_gd "$work" "$prefix"
  step raw lib_raw "$work" "$prefix"
  step yaml-cpp lib_yamlcpp "$work" "$prefix"
  step cli11 lib_cli11 "$work" "$prefix"
  step nlohmann lib_nlohmann "$work" "$prefix"
  step ncurses lib_ncurses "$work" "$prefix"
}

lib_all_grpc() {
  local work=$1 prefix=$2
  mkdir -p "$prefix"
  step sources lib_sources "$work"
  step grpc lib_grpc "$work" "$prefix"
}

# The control panel is a 32-bit program: 32-bit copies of what it and its tests link, built with
# the i686 toolchain file (POCO without its OpenSSL and zip parts, which the panel does not use).
lib_all32() {
  local work=$1 prefix=$2 inc=/usr/share/mingw-w64/include
  local MINGW=i686-w64-mingw32 TC="$TC32"
  mkdir -p "$prefix"/{include,lib/pkgconfig}
  ln -sf $inc/winsock2.h "$prefix/include/Winsock2.h"
  ln -sf $inc/iphlpapi.h "$prefix/include/Iphlpapi.h"
  step sources lib_sources "$work"
  step nlohmann lib_nlohmann "$work" "$prefix"
  step gtest lib_gtest "$work" "$prefix"
  step poco lib_poco "$work" "$prefix" -DENABLE_CRYPTO=OFF -DENABLE_NETSSL=OFF -DENABLE_ZIP=OFF
  step png lib_png "$work" "$prefix"
  step expat lib_expat "$work" "$prefix"
  step wx lib_wx "$work" "$prefix"
}
# End of the library recipe.
# ---------------------------------------------------------------------------------------------

step() {
  local name=$1 t0=$SECONDS
  shift
  ("$@")
  log "$(printf '%-10s %4d s' "$name" $((SECONDS - t0)))"
}

# The hash of chain CHAIN: the text of CHAIN and of every function it runs (followed through the
# functions they run), then the files given.
recipe_hash() {
  local chain=$1 fns seen=""
  shift
  fns=$chain
  while [[ $fns != "$seen" ]]; do
    seen=$fns
    fns=$( (echo "$fns"; declare -f $fns | grep -oE '\b(lib_[a-z0-9_]+|fetch_source)\b') |
           sort -u | while read -r f; do declare -F "$f" >/dev/null && echo "$f"; done)
  done
  { declare -f $fns; cat "$@"; } | sha256sum | cut -c1-16
}

# ensure_libs CHAIN NAME [FILES...]: the prefix $CACHE/NAME-<hash> of chain CHAIN, built (under a
# lock, so parallel runs wait for one build) when missing or incomplete; set in PREFIX_OUT.
ensure_libs() {
  local chain=$1 name=$2 hash prefix work
  shift 2
  hash=$(recipe_hash "$chain" "$@")
  prefix="$CACHE/$name-$hash"
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock-$name"
  flock 9
  if [[ ! -f "$prefix/.complete" ]]; then
    log "cross-building the libraries of $chain into $prefix (jobs: $JOBS)"
    local t0=$SECONDS
    work="$CACHE/work-$name-$hash"
    rm -rf "$prefix" "$work"
    "$chain" "$work" "$prefix"
    rm -rf "$work"
    touch "$prefix/.complete"
    log "libraries of $chain built in $((SECONDS - t0)) s"
    # Prefixes of this chain's earlier recipes are not needed any more (NAME- never matches
    # another chain's NAME32-).
    find "$CACHE" -mindepth 1 -maxdepth 1 -name "$name-*" ! -name "$name-$hash" -exec rm -rf {} +
  fi
  flock -u 9
  exec 9>&-
  PREFIX_OUT=$prefix
}

"$ROOT/scripts/install-deps.sh" >&2
ensure_libs lib_all libs
LIBS_PREFIX=$PREFIX_OUT
ensure_libs lib_all_grpc grpc "${HX_GRPC_MENDS[@]}" <(echo "$LIBS_PREFIX")
GRPC_PREFIX=$PREFIX_OUT
ensure_libs lib_all32 libs32 "$TC32"
LIBS32_PREFIX=$PREFIX_OUT
if [[ ${1:-} == --libs ]]; then
  echo "$LIBS_PREFIX"
  echo "$GRPC_PREFIX"
  echo "$LIBS32_PREFIX"
  exit 0
fi

# A new library prefix means a fresh configuration (what was found in the old one is stale), of
# the 32-bit tree too; so does a changed toolchain file, which CMake reads only when a tree is
# first configured.
toolchain_stamp=$(cat "$TC" "$TC32" | sha256sum | cut -c1-16)
if [[ ! -f "$BUILD/build.ninja" ]] ||
   ! grep -qx "HX_WIN_PREFIX:PATH=$LIBS_PREFIX" "$BUILD/CMakeCache.txt" ||
   ! grep -qx "HX_WIN_GRPC_PREFIX:PATH=$GRPC_PREFIX" "$BUILD/CMakeCache.txt" ||
   ! grep -qx "HX_WIN_PREFIX32:PATH=$LIBS32_PREFIX" "$BUILD/CMakeCache.txt" ||
   [[ $(cat "$BUILD/.toolchain-stamp" 2>/dev/null) != "$toolchain_stamp" ]]; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles" "$BUILD/i686/CMakeCache.txt" \
    "$BUILD/i686/CMakeFiles" "$BUILD/hx_i686-prefix"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DHX_WIN_PREFIX="$LIBS_PREFIX" \
    -DHX_WIN_GRPC_PREFIX="$GRPC_PREFIX" -DHX_WIN_PREFIX32="$LIBS32_PREFIX" -DCMAKE_BUILD_TYPE="${HX_BUILD_TYPE:-RelWithDebInfo}" >&2
  echo "$toolchain_stamp" > "$BUILD/.toolchain-stamp"
fi
cmake --build "$BUILD" -j "$JOBS" ${1:+--target "$@"} >&2
