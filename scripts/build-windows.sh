#!/usr/bin/env bash
# Builds the 64-bit Windows program, vantrel.exe, with Debian's mingw-w64 and
# a static wxMSW built from Debian's wxWidgets source (scripts/build-wxmsw.sh,
# cached under /var/cache). One self-contained executable: GUI subsystem,
# manifest embedded, every library linked statically.
#   bash scripts/build-windows.sh                  installs the packages, builds
#                                                  build/windows-program/src/app/vantrel.exe
#   bash scripts/build-windows.sh --tests FOLDER   (scripts/windows-tests.sh) the
#                                                  program and every test in FOLDER
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TESTS=OFF
if [ "${1:-}" = "--tests" ]; then TESTS=ON; shift; fi
BUILD="${1:-build/windows-program}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS="${JOBS:-$(nproc)}"

if [ "$TESTS" = OFF ]; then bash "$ROOT/scripts/install-deps.sh" >&2; fi
WXMSW="$(bash "$ROOT/scripts/build-wxmsw.sh")"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Release optimisation without NDEBUG: the tests' assertions stay on, and the
# program is the one the tests ran.
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DwxWidgets_CONFIG_EXECUTABLE="$WXMSW/bin/wx-config" \
  -DVANTREL_GUI=ON -DVANTREL_TESTS="$TESTS" -DVANTREL_WERROR=ON \
  -DVANTREL_WINEPREFIX="$BUILD/wineprefix" \
  "${launcher[@]}" >&2
if [ "$TESTS" = ON ]; then
  cmake --build "$BUILD" -j "$JOBS" >&2
else
  cmake --build "$BUILD" -j "$JOBS" --target vantrel >&2
  echo "$BUILD/src/app/vantrel.exe"
fi
