#!/usr/bin/env bash
# Installs what is missing, builds Korvane with its tests and runs the whole
# suite with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/deps.sh" test

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DKORVANE_WERROR=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
