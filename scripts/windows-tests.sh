#!/usr/bin/env bash
# Cross-builds the non-GUI code and its tests for 64-bit Windows with mingw-w64
# and runs the tests under wine, in a wine prefix kept inside the build folder.
#   bash scripts/windows-tests.sh [build-folder]      (default: build/windows)
# Exits non-zero when the build or any test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-build/windows}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS="${JOBS:-$(nproc)}"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

started=$SECONDS
phase() { echo "-- $1 ($((SECONDS - started)) s so far)"; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

phase "configure $BUILD"
# Release optimisation without NDEBUG: assertions stay on in the tests.
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DVANTREL_GUI=OFF -DVANTREL_WERROR=ON \
  -DVANTREL_WINEPREFIX="$BUILD/wineprefix" \
  "${launcher[@]}"

phase "build"
cmake --build "$BUILD" -j "$JOBS"

# The same environment the toolchain's emulator gives each test program.
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No window is needed: keep wine away from any X display the caller has.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
# One wine server for the whole run, so each test program starts quickly.
"$WINESERVER" -p || true
stop_services() {
  "$WINESERVER" -k 2>/dev/null || true
}
trap stop_services EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  phase "initialise the wine prefix"
  if ! timeout 300 "$WINE" wineboot -i >"$BUILD/wineboot.log" 2>&1 </dev/null; then
    cat "$BUILD/wineboot.log" >&2
    echo "wineboot failed or took longer than 300 s" >&2
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    exit 1
  fi
fi
# Bring up wine's session processes (services, devices) now, outside CTest:
# started by the first test they would hold CTest's output pipe open.
timeout 120 "$WINE" wineboot >>"$BUILD/wineboot.log" 2>&1 </dev/null || true

phase "tests under $("$WINE" --version)"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 || status=$?
# Wine takes the active code page from the locale: windows-1252 above, which
# defines every byte. The reader's failure on an undefined byte runs again
# under code page 932, where some bytes are undefined.
phase "profile reader under code page 932"
LC_ALL=ja_JP.UTF-8 ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 \
  -R '^ReaderDecodeTest\.' || status=$?
phase "done"
exit "$status"
