# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# Programs built here run on the build machine under wine: CTest and
# gtest discovery go through the emulator below, which runs wine64 quietly
# in a wine prefix kept inside the build folder.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVANTREL_GUI=OFF
#
# scripts/windows-tests.sh does this, prepares the prefix and starts wine's
# session before CTest runs; a plain `ctest` in a folder whose wine session is
# not up yet can wait for ever on the session's services, which inherit its
# output pipe.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links statically, so test programs and fixtures need no DLLs
# copied next to them (libstdc++, libgcc and winpthread included).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The emulator: wine64 with its own prefix in the build folder. try_compile
# projects also read this file; they never run what they build, so the prefix
# path only matters in the main project.
set(VANTREL_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "wine loader for 64-bit programs")
set(VANTREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "wine prefix used to run tests")
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env
  WINEDEBUG=-all
  WINEPREFIX=${VANTREL_WINEPREFIX}
  WINEDLLOVERRIDES=mscoree,mshtml=
  ${VANTREL_WINE})
