#!/usr/bin/env bash
# Installs what Vantrel needs, builds it and starts it in the caller's current
# folder, where it reads and writes "multi_config.ini".
set -euo pipefail
HERE="$(pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/release"

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF
cmake --build "$BUILD" --target vantrel
cd "$HERE"
exec "$BUILD/src/app/vantrel"
