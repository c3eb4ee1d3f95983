#!/usr/bin/env bash
# Cross-builds Vantrel and its tests for 64-bit Windows with mingw-w64 and runs
# them under wine, in a wine prefix kept inside the build folder: first the
# unit tests of every non-GUI module, then the program itself, vantrel.exe,
# driven on a private X server by a host-side test (windows_program_test,
# built in <build-folder>-host), and the HTTPS fetch against the host's test
# server (windows_fetch_test, built there too).
#   bash scripts/windows-tests.sh [build-folder]      (default: build/windows)
# Exits non-zero when the build or any test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-build/windows}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
HOST_BUILD="$BUILD-host"
JOBS="${JOBS:-$(nproc)}"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

started=$SECONDS
phase() { echo "-- $1 ($((SECONDS - started)) s so far)"; }

phase "wxMSW, then the cross build in $BUILD"
bash "$ROOT/scripts/build-windows.sh" --tests "$BUILD"
ls -l "$BUILD/src/app/vantrel.exe"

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
# A test process that wine itself fails to start ends at once with no output
# (seen twice in some thousands of starts); each case gets a second start, so
# only a case that fails twice fails the stage.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2 || status=$?
# Wine takes the active code page from the locale: windows-1252 above, which
# defines every byte. The reader's failure on an undefined byte, and the
# store's refusal of characters the code page cannot hold, run again under
# code page 932, where some bytes are undefined and characters take two bytes.
phase "profile reader and store under code page 932"
LC_ALL=ja_JP.UTF-8 ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 \
  -R '^(ReaderDecodeTest|CodePage/KeepTest)\.' || status=$?

# The program under wine needs a wine session on the tests' own X server:
# the one above ran without a display, so it ends here.
"$WINESERVER" -k 2>/dev/null || true
phase "the program under wine and Xvfb"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON \
  -DVANTREL_WINDOWS_BUILD="$BUILD" "${launcher[@]}" >/dev/null
cmake --build "$HOST_BUILD" -j "$JOBS" --target windows_program_test windows_fetch_test
ctest --test-dir "$HOST_BUILD" --output-on-failure --timeout 600 -L 'windows-program|windows-fetch' || status=$?
phase "done"
exit "$status"
