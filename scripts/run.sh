#!/usr/bin/env bash
# Installs what is missing, builds Korvane and starts it. The build has a
# directory of its own, build-run/: scripts/test.sh builds build/ with other
# options (tests, -Werror), and sharing one would rebuild everything at
# each switch and leave the test options in this build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-run"
bash "$root/scripts/deps.sh" build
cmake -S "$root" -B "$build" -G Ninja -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target korvane
exec "$build/src/korvane" "$@"
