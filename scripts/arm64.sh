#!/usr/bin/env bash
# The arm64 stage, run by scripts/test.sh after the sanitizer stages: Korvane
# cross-built for 64-bit ARM (Raspberry Pi OS, Debian arm64) in build-arm64
# with Debian's multiarch packages (cmake/toolchains/arm64.cmake), its suites
# run under qemu-user, and its Debian package built and checked, lintian
# included (on the host, over the arm64 package). It installs what it needs
# (scripts/deps.sh arm64, which adds the architecture on a fresh machine).
# On an arm64 machine there is nothing to cross-build: the main build is the
# arm64 build, and the stage says so and passes.
#
# Environment:
#   KORVANE_JOBS   parallel jobs (default: nproc)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KORVANE_JOBS:-$(nproc)}"
dir="$root/build-arm64"
stamp() { printf '\n=== %s (%s) ===\n' "$1" "$(date +%T)"; }

if [[ "$(dpkg --print-architecture)" == arm64 ]]; then
  echo "arm64 stage: this machine is arm64, so the main build already is the arm64 build"
  exit 0
fi

# Left out by label: the minutes-long endurance run and the benchmarks (an
# emulator's timings say nothing of a processor's; they are built, and run
# by hand); valgrind, which cannot run arm64 programs; the sound-server and
# Wayland runs, whose servers are host programs that would have to start the
# arm64 program, which without a binfmt_misc handler for qemu (none here,
# nor on CI) the kernel cannot.
exclude_labels='^(endurance|memcheck|bench|soundserver|wayland)$'
# Left out by name: for the same want of binfmt_misc, the tests that run the
# program or a test program from a script under Xvfb (screenshots, keys, the
# start-up loop); and the suite one of whose functions starts its own program
# again with QProcess, whose fork fails under qemu-user 7.2 ("Resource error
# (fork failure): Invalid argument": its clone flags are not emulated); the
# sound thread's other suites run. The build.* tests check the source tree,
# which the main build does. The drift runs of the sound thread between two
# real-time test devices: under the emulator the work between read and write
# takes several times as long as on any arm64 processor, which moves the
# levels the test holds the delay to (after an underrun ~6 ms above the
# start, where 3 are allowed); the drift controller and the resampler have
# their own suites, which run here.
exclude_names='^(display\.video_screenshot|app\.screenshot$|app\.keys$|app\.tst_loop\.|app\.tst_devicedialog\.gnome_theme$|audio\.tst_audiobinding$|audio\.tst_audiodrift$|build\.)'

bash "$root/scripts/deps.sh" arm64 || exit 1

stamp "arm64 cross build"
mkdir -p "$dir"
# Optimised as a release, without debug information, which would double the
# time a 2-core machine takes to compile and link the suites.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKORVANE_WERROR=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=ON >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log"; echo "arm64 stage FAILED: configure"; exit 1; }
cmake --build "$dir" -j "$jobs" || { echo "arm64 stage FAILED: build"; exit 1; }

stamp "arm64 suites under qemu-user"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
  -E "$exclude_names" -LE "$exclude_labels" | tee "$dir/ctest.log"
status=${PIPESTATUS[0]}
# As in the main build: under CI=true a skip is a failure.
if [[ "${CI:-}" == true ]] && grep -q '(Skipped)' "$dir/ctest.log"; then
  echo "CI=true: arm64 tests were skipped that this machine is meant to run:"
  grep '(Skipped)' "$dir/ctest.log"
  status=1
fi
if ((status != 0)); then
  echo "arm64 stage FAILED"
else
  echo "arm64 stage passed"
fi
exit $status
