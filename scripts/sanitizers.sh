#!/usr/bin/env bash
# Sanitizer stages, run by scripts/test.sh before the main build:
#   1. clang AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan):
#      the unit and integration suite, halting on the first report;
#   2. libFuzzer targets of that build, each for a bounded time;
#   3. clang ThreadSanitizer build (build-tsan): the tests that start threads.
# The VM system tests, endurance runs, valgrind runs and benchmarks are left
# to the main build. Any sanitizer report, fuzzer finding or failing test
# makes the script exit non-zero.
#
# Environment:
#   KORVANE_FUZZ_SECONDS   time per fuzz target (default 30)
#   KORVANE_SANITIZERS     stages to run, default "asan fuzz tsan"
#   KORVANE_JOBS           parallel jobs (default: nproc)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KORVANE_JOBS:-$(nproc)}"
fuzz_seconds="${KORVANE_FUZZ_SECONDS:-30}"
stages="${KORVANE_SANITIZERS:-asan fuzz tsan}"
supp="$root/tests/reliability"

# Tests that the sanitizer stages leave out: the VM cases (they test the
# packaged program in a guest, not this build), the minutes-long or
# valgrind runs, and the sound-server run, whose servers' client libraries
# run uninstrumented threads of their own (labels).
exclude_names='^system\.'
exclude_labels='^(endurance|memcheck|bench|soundserver)$'
# The tests that start threads: capture thread, decoding and band threads,
# audio thread, the window's stop sequence, the dialog, and the reliability
# tests that cycle windows and drive whole capture runs.
tsan_names='^(capture|mjpeg|display|audio|app|reliability)\.|^pixels\.tst_raw_frames$'
# Not under ThreadSanitizer: the screenshot check forks a child from inside
# Qt, which the ThreadSanitizer runtime of clang 14 cannot follow when Qt's
# libraries are ignored (CHECK failed in ForkAfter); it tests rendering, not
# threads, and runs in the other two builds.
tsan_exclude='^system\.|^app\.screenshot$'

status=0
failed=()
fail() {
  failed+=("$1")
  status=1
}
stamp() { printf '\n=== %s (%s) ===\n' "$1" "$(date +%T)"; }

if ! command -v clang++ >/dev/null; then
  echo "sanitizers: clang++ missing (scripts/packages/reliability.txt lists it)" >&2
  exit 1
fi

# Halt on the first report of any kind, with full stacks, and keep the
# exit status non-zero so CTest marks the test as failed.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:exitcode=88"
export TSAN_OPTIONS="halt_on_error=1:exitcode=89:second_deadlock_stack=1:report_signal_unsafe=1:suppressions=$supp/tsan.supp:print_suppressions=0"
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"

configure() { # dir sanitizer
  mkdir -p "$1"
  CC=clang CXX=clang++ cmake -S "$root" -B "$1" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_SANITIZE="$2" -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=OFF >"$1/configure.log" 2>&1 \
    || { cat "$1/configure.log"; return 1; }
}

run_ctest() { # dir exclude-regex [ctest args]
  local dir="$1" exclude="$2"
  shift 2
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
    -E "$exclude" -LE "$exclude_labels" "$@"
}

asan_stage() {
  stamp "AddressSanitizer + UndefinedBehaviorSanitizer: build"
  local dir="$root/build-asan"
  configure "$dir" address && cmake --build "$dir" -j "$jobs" || { fail "asan build"; return 1; }
  stamp "AddressSanitizer + UndefinedBehaviorSanitizer: tests"
  run_ctest "$dir" "$exclude_names" || fail "asan tests"
}

fuzz_stage() {
  local dir="$root/build-asan" list="$root/build-asan/fuzzers.txt"
  stamp "Fuzzing (${fuzz_seconds}s per target)"
  if [[ ! -f "$list" ]]; then
    fail "fuzzers not built"
    return 1
  fi
  local work="$dir/fuzz-work" names=() name bin corpus seeds flags
  rm -rf "$work"
  mkdir -p "$work"
  # Each target writes what it finds into a scratch directory first, so that
  # the tree's corpus stays as committed; the tree's corpus and the seeds are
  # read as further corpus directories.
  while IFS='|' read -r name bin corpus seeds flags; do
    [[ -z "$name" ]] && continue
    mkdir -p "$work/$name/new" "$work/$name/artifacts"
    (
      # shellcheck disable=SC2086
      "$bin" -max_total_time="$fuzz_seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/$name/artifacts/" $flags \
        "$work/$name/new" "$corpus" $seeds >"$work/$name/log" 2>&1
      echo $? >"$work/$name/rc"
    ) &
    names+=("$name")
    # No more fuzzers at once than cores.
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  done < <(bash "$root/tests/fuzz/make_jpeg_seeds.sh" "$dir/tests/fuzz-seeds/fuzz_mjpeg" >/dev/null && cat "$list")
  wait
  local rc
  for name in "${names[@]}"; do
    rc="$(cat "$work/$name/rc" 2>/dev/null || echo 99)"
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)"
    printf '%-24s %10s executions  exit %d\n' "$name" "${runs:-?}" "$rc"
    if ((rc != 0)); then
      fail "fuzzer $name"
      echo "--- $name: last lines of its log"
      tail -60 "$work/$name/log"
      for a in "$work/$name/artifacts"/*; do
        [[ -f "$a" ]] || continue
        echo "--- finding $a ($(stat -c %s "$a") bytes), base64; add it to tests/fuzz/corpus/$name/:"
        base64 -w 76 "$a" | head -40
      done
    fi
  done
}

tsan_stage() {
  stamp "ThreadSanitizer: build"
  local dir="$root/build-tsan"
  configure "$dir" thread && cmake --build "$dir" -j "$jobs" || { fail "tsan build"; return 1; }
  stamp "ThreadSanitizer: tests that start threads"
  run_ctest "$dir" "$tsan_exclude" -R "$tsan_names" || fail "tsan tests"
}

for s in $stages; do
  case "$s" in
    asan) asan_stage ;;
    fuzz) fuzz_stage ;;
    tsan) tsan_stage ;;
    *) echo "sanitizers: unknown stage $s" >&2; fail "stage $s" ;;
  esac
done

if ((status != 0)); then
  echo "Sanitizer stages FAILED: ${failed[*]}"
else
  echo "Sanitizer stages passed ($stages)"
fi
exit $status
