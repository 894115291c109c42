# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model), tests run
# through wine. Used by scripts/build-windows.sh:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DHX_WIN_PREFIX=<libs>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
# cmake/mingw-w64-i686.cmake sets the 32-bit target and includes this file.
if(NOT HX_MINGW_TRIPLE)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(HX_MINGW_TRIPLE x86_64-w64-mingw32)
endif()

set(CMAKE_C_COMPILER ${HX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HX_MINGW_TRIPLE}-windres)
set(CMAKE_MC_COMPILER /usr/bin/${HX_MINGW_TRIPLE}-windmc CACHE FILEPATH "")
set(CMAKE_AR ${HX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_CXX_STANDARD 23)

# Libraries of the target: Debian's mingw packages, then the prefixes of cross-built libraries
# (gRPC with our mends in one of its own, found first).
set(HX_WIN_PREFIX "" CACHE PATH "Prefix holding the cross-built libraries (gtest, POCO, ...)")
set(HX_WIN_GRPC_PREFIX "" CACHE PATH "Prefix holding the cross-built gRPC")
set(CMAKE_FIND_ROOT_PATH /usr/${HX_MINGW_TRIPLE} ${HX_WIN_GRPC_PREFIX} ${HX_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")
# Debian's libz-mingw-w64-dev has libz.a beside the import library libz.dll.a, which FindZLIB would
# take (for gRPC's and protobuf's CMake packages, which look zlib up again): the static one.
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "")

# Wide-character Win32 API, Windows 10 as the floor.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# Self-contained programs: no libstdc++-6.dll / libgcc_s_seh-1.dll / libwinpthread-1.dll to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests run through wine (ctest and gtest_discover_tests), by way of scripts/wine-run.sh, which
# tells a crash of wine's own teardown after a finished test run from a failure.
find_program(HX_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${HX_WINE})

# pkg-config answers from the prefix (its .pc files describe the cross-built libraries) and from
# Debian's mingw packages (zlib.pc, which libpng's .pc file requires; -lz takes the static libz.a
# in the -static links).
if(HX_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${HX_WIN_PREFIX}/lib/pkgconfig:/usr/${HX_MINGW_TRIPLE}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  list(APPEND CMAKE_PREFIX_PATH ${HX_WIN_PREFIX} ${HX_WIN_PREFIX}/cmake)
endif()
if(HX_WIN_GRPC_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH ${HX_WIN_GRPC_PREFIX})
endif()
