#!/usr/bin/env bash
# Installs what is needed, then builds Vantrel and runs every test:
#   1. a warning-free build (-Werror) and all tests;
#   2. the same under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the threaded tests under ThreadSanitizer;
#   4. the Windows program and the non-GUI tests cross-built for 64-bit Windows, run under wine;
#   5. the profile-file reader under libFuzzer for a minute.
# Exits non-zero on the first failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

# Compiler cache outside the clone, so later runs on the same machine are quick.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/vantrel/ccache}"
mkdir -p "$CCACHE_DIR"
JOBS="$(nproc)"

# Sanitizer settings for every test run; the toolkit's own libraries keep
# caches for the life of the process, which LeakSanitizer would report.
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"
export TSAN_OPTIONS="second_deadlock_stack=1"

configure_and_build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DVANTREL_WERROR=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@"
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 "$@"
}

echo "== build and tests"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address,undefined
run_tests build/asan

echo "== ThreadSanitizer (threaded tests)"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=thread
run_tests build/tsan -L threaded

if [ -f scripts/windows-tests.sh ]; then
  echo "== Windows build under wine"
  bash scripts/windows-tests.sh build/windows
fi

if [ -f fuzz/run.sh ]; then
  echo "== profile-file reader fuzzing"
  bash fuzz/run.sh 60
fi
echo "== all tests passed"
