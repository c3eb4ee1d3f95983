#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build folder and runs the
# profile reader's target for N seconds (default 60) from the seed corpus.
#   fuzz/run.sh [seconds]
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VANTREL_FUZZ_BUILD:-$root/build-fuzz}"
work="$build/work"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTREL_FUZZ=ON -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF \
  -DVANTREL_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build" --target profile_reader_fuzz

# New inputs go to a corpus in the build folder; the seeds stay as they are.
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
"$build/fuzz/profile_reader_fuzz" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$root/fuzz/corpus/profile_reader"
