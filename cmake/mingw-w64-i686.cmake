# Cross-compiling for 32-bit Windows (the control panel is a 32-bit program) with Debian's
# mingw-w64 (posix thread model); everything else as for 64-bit Windows. Used by the panel's
# 32-bit tree:
#   cmake -S . -B build-win/i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
#         -DHX_WIN_PREFIX=<32-bit libs>
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
