#!/usr/bin/env bash
# Installs what is missing, builds Korvane with its tests and runs the whole
# suite with CTest: first the sanitizer builds (when present), then the arm64
# cross build under qemu-user (scripts/arm64.sh), then the main build, whose
# CTest summary is the last thing printed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/deps.sh" test || exit 1

status=0
if [[ -f "$root/scripts/sanitizers.sh" && "${KORVANE_SKIP_SANITIZERS:-0}" != 1 ]]; then
  bash "$root/scripts/sanitizers.sh" || status=1
fi
if [[ -f "$root/scripts/arm64.sh" && "${KORVANE_SKIP_ARM64:-0}" != 1 ]]; then
  bash "$root/scripts/arm64.sh" || status=1
fi

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DKORVANE_WERROR=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=ON || exit 1
cmake --build "$build" -j "$jobs" || exit 1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 1500 | tee "$build/ctest.log"
((PIPESTATUS[0] == 0)) || status=1
# In CI every test must run: a skip there is a failure (the tests' own skips
# already fail under CI=true; this catches any other).
if [[ "${CI:-}" == true ]] && grep -q '(Skipped)' "$build/ctest.log"; then
  echo "CI=true: tests were skipped that this machine is meant to run:"
  grep '(Skipped)' "$build/ctest.log"
  status=1
fi
if [[ $status -ne 0 ]]; then
  echo "Korvane test suite: FAILED (see above)"
fi
exit $status
