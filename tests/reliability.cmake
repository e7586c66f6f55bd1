# Reliability: fuzz harnesses for everything that parses outside data (with
# their corpora replayed as normal tests in every build), endurance and
# resource-leak tests, bad-input tests, and memcheck runs under valgrind.
#
# Labels: "fuzz-replay", "endurance" (minutes long), "memcheck" (valgrind;
# only in builds without sanitizers), "reliability" (the short tests).

set(KORVANE_REL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/reliability)
set(KORVANE_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)

# libFuzzer binaries exist only in the clang AddressSanitizer build. The
# library under test is then compiled with coverage instrumentation as well,
# or the fuzzers would be blind to the code they are meant to explore; the
# plain sanitizer runtime supplies the coverage hooks for every other test.
set(KORVANE_FUZZERS "")
if(KORVANE_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KORVANE_BUILD_FUZZERS ON)
  target_compile_options(korvane_core PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(korvane_test_support PRIVATE -fsanitize=fuzzer-no-link)
else()
  set(KORVANE_BUILD_FUZZERS OFF)
endif()

# Sanitizer defaults and suppressions built into every program of a
# sanitizer build (see SanitizerDefaults.cpp.in); the .supp files stay the
# one list, which scripts/sanitizers.sh also hands over by environment.
function(korvane_suppressions file out)
  file(STRINGS ${file} lines)
  set(text "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      string(APPEND text "${line}\\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
if(NOT KORVANE_SANITIZE STREQUAL "")
  korvane_suppressions(${KORVANE_REL_DIR}/lsan.supp KORVANE_LSAN_SUPPRESSIONS)
  korvane_suppressions(${KORVANE_REL_DIR}/tsan.supp KORVANE_TSAN_SUPPRESSIONS)
  configure_file(${KORVANE_REL_DIR}/SanitizerDefaults.cpp.in ${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp @ONLY)
  # An interface source: compiled into every program that links the library.
  target_sources(korvane_core INTERFACE ${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp)
  if(KORVANE_SANITIZE STREQUAL "thread")
    # The hand-overs Qt makes through its futex-based mutex, stated to
    # ThreadSanitizer (see the file).
    target_sources(korvane_core INTERFACE ${KORVANE_REL_DIR}/TsanQtSync.cpp)
    target_link_libraries(korvane_core INTERFACE ${CMAKE_DL_LIBS})
    # The setup must still see a race of the program's own kind, and nothing
    # in the clean variants.
    add_executable(tsan_probe ${KORVANE_REL_DIR}/tsan_probe.cpp)
    target_link_libraries(tsan_probe PRIVATE korvane_core korvane_warnings)
    foreach(mode before joined)
      add_test(NAME reliability.tsan_probe_${mode} COMMAND tsan_probe ${mode})
      set_tests_properties(reliability.tsan_probe_${mode} PROPERTIES LABELS reliability TIMEOUT 60)
    endforeach()
    add_test(NAME reliability.tsan_probe_after COMMAND tsan_probe after)
    set_tests_properties(reliability.tsan_probe_after PROPERTIES LABELS reliability TIMEOUT 60
      PASS_REGULAR_EXPRESSION "SUMMARY: ThreadSanitizer: data race [^\n]*tsan_probe.cpp")
  endif()
endif()

# korvane_fuzz(NAME [SEEDS dir...] [DEPENDS fixture...])
#   tests/fuzz/NAME.cpp defines the harness. NAME_replay runs it over
#   tests/fuzz/corpus/NAME (and the seed directories) in every build; in the
#   fuzzing build NAME is the libFuzzer binary that scripts/sanitizers.sh runs.
function(korvane_fuzz name)
  cmake_parse_arguments(F "" "" "SEEDS;FIXTURES" ${ARGN})
  set(src ${KORVANE_FUZZ_DIR}/${name}.cpp)

  add_executable(${name}_replay ${src} ${KORVANE_FUZZ_DIR}/ReplayMain.cpp)
  target_include_directories(${name}_replay PRIVATE ${KORVANE_FUZZ_DIR} ${KORVANE_REL_DIR})
  target_link_libraries(${name}_replay PRIVATE korvane_core korvane_test_support korvane_warnings)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${KORVANE_FUZZ_DIR}/corpus/${name} ${F_SEEDS})
  set_tests_properties(${name}_replay PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    LABELS "fuzz-replay;reliability"
    TIMEOUT 300)
  if(F_FIXTURES)
    set_tests_properties(${name}_replay PROPERTIES FIXTURES_REQUIRED "${F_FIXTURES}")
  endif()

  if(KORVANE_BUILD_FUZZERS)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${KORVANE_FUZZ_DIR} ${KORVANE_REL_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE korvane_core korvane_test_support korvane_warnings)
    set(KORVANE_FUZZERS ${KORVANE_FUZZERS} ${name} PARENT_SCOPE)
  endif()
endfunction()

# Motion-JPEG seeds are made at test time with cjpeg (several subsamplings,
# sizes, damaged copies) rather than kept as binaries in the tree.
set(KORVANE_JPEG_SEEDS ${CMAKE_CURRENT_BINARY_DIR}/fuzz-seeds/fuzz_mjpeg)
add_test(NAME fuzz_mjpeg_seeds COMMAND bash ${KORVANE_FUZZ_DIR}/make_jpeg_seeds.sh ${KORVANE_JPEG_SEEDS})
set_tests_properties(fuzz_mjpeg_seeds PROPERTIES
  FIXTURES_SETUP korvane_jpeg_seeds LABELS "fuzz-replay;reliability")

korvane_fuzz(fuzz_pixel_conversion)
korvane_fuzz(fuzz_process_frame)
korvane_fuzz(fuzz_mjpeg SEEDS ${KORVANE_JPEG_SEEDS} FIXTURES korvane_jpeg_seeds)
korvane_fuzz(fuzz_capture_setup)
korvane_fuzz(fuzz_device_list)

# What scripts/sanitizers.sh fuzzes: one line per target, fields separated by
# "|": name, binary, corpus in the tree, seed directory, extra libFuzzer flags.
# The JPEG decoder inside Qt is not instrumented, so libFuzzer would throw
# most real JPEG seeds away as adding no coverage; -keep_seed keeps them as
# the material that mutations start from.
if(KORVANE_BUILD_FUZZERS)
  set(list "")
  foreach(f IN LISTS KORVANE_FUZZERS)
    set(seeds "")
    set(flags "")
    if(f STREQUAL "fuzz_mjpeg")
      set(seeds ${KORVANE_JPEG_SEEDS})
      set(flags "-keep_seed=1")
    endif()
    string(APPEND list "${f}|$<TARGET_FILE:${f}>|${KORVANE_FUZZ_DIR}/corpus/${f}|${seeds}|${flags}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${list}")
endif()

# --- Long runs and resource checks -------------------------------------------

set(KORVANE_REL_ENV "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=1;QT_ENABLE_HIGHDPI_SCALING=0;LC_ALL=C.UTF-8")

function(korvane_reliability_test name)
  cmake_parse_arguments(R "" "" "LABELS" ${ARGN})
  add_executable(${name} ${KORVANE_REL_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${KORVANE_REL_DIR})
  target_link_libraries(${name} PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
  add_test(NAME reliability.${name} COMMAND ${name})
  set_tests_properties(reliability.${name} PROPERTIES
    ENVIRONMENT "${KORVANE_REL_ENV}" LABELS "${R_LABELS}" TIMEOUT 300)
endfunction()

# 1080p at 60 frames per second for minutes; KORVANE_ENDURANCE_SECONDS
# shortens or lengthens the run. It keeps two cores busy.
korvane_reliability_test(tst_endurance LABELS endurance)
set_tests_properties(reliability.tst_endurance PROPERTIES TIMEOUT 900 PROCESSORS 2)

# Odd node names, a vanishing node, an ALSA name that is no UTF-8, settings
# on a read-only file system. Runs in a private /dev (needs root; skips
# otherwise).
korvane_reliability_test(tst_bad_input LABELS reliability)

# Window cycles with sound need the test sound device of the audio tests.
if(TARGET korvane_test_pcm)
  korvane_reliability_test(tst_window_cycles LABELS reliability)
  target_include_directories(tst_window_cycles PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/audio)
  target_compile_definitions(tst_window_cycles PRIVATE
    KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
  add_dependencies(tst_window_cycles korvane_test_pcm)
endif()

# --- valgrind memcheck over whole capture and audio runs ----------------------
# Only in a build without sanitizers: valgrind cannot run their binaries.
# valgrind exits with 1 on any error of memcheck's, otherwise with the
# driver's own status, which says whether the runs did their work.
find_program(KORVANE_VALGRIND valgrind)
if(KORVANE_SANITIZE STREQUAL "" AND KORVANE_VALGRIND AND TARGET korvane_test_pcm)
  add_executable(memcheck_run ${KORVANE_REL_DIR}/memcheck_run.cpp)
  target_include_directories(memcheck_run PRIVATE ${KORVANE_REL_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/audio)
  target_compile_definitions(memcheck_run PRIVATE KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
  target_link_libraries(memcheck_run PRIVATE korvane_core korvane_test_support korvane_warnings)
  add_dependencies(memcheck_run korvane_test_pcm)
  foreach(mode capture audio)
    add_test(NAME reliability.memcheck_${mode}
      COMMAND ${KORVANE_VALGRIND} --tool=memcheck --error-exitcode=1 --leak-check=full
        --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=30
        --suppressions=${KORVANE_REL_DIR}/valgrind.supp --gen-suppressions=all
        $<TARGET_FILE:memcheck_run> ${mode})
    set_tests_properties(reliability.memcheck_${mode} PROPERTIES
      ENVIRONMENT "${KORVANE_REL_ENV}" LABELS memcheck TIMEOUT 600)
  endforeach()
endif()
