#!/usr/bin/env bash
# Installs what is missing, builds Korvane and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build" -G Ninja -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build" --target korvane
exec "$root/build/src/korvane" "$@"
