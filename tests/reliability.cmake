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

# korvane_fuzz(NAME [SEEDS dir...] [DEPENDS fixture...])
#   tests/fuzz/NAME.cpp defines the harness. NAME_replay runs it over
#   tests/fuzz/corpus/NAME (and the seed directories) in every build; in the
#   fuzzing build NAME is the libFuzzer binary that scripts/sanitizers.sh runs.
function(korvane_fuzz name)
  cmake_parse_arguments(F "" "" "SEEDS;FIXTURES" ${ARGN})
  set(src ${KORVANE_FUZZ_DIR}/${name}.cpp)

  add_executable(${name}_replay ${src} ${KORVANE_FUZZ_DIR}/ReplayMain.cpp)
  target_include_directories(${name}_replay PRIVATE ${KORVANE_FUZZ_DIR})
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
    target_include_directories(${name} PRIVATE ${KORVANE_FUZZ_DIR})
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

# What scripts/sanitizers.sh fuzzs, and with which seed directories.
if(KORVANE_BUILD_FUZZERS)
  set(list "")
  foreach(f IN LISTS KORVANE_FUZZERS)
    set(seeds "")
    if(f STREQUAL "fuzz_mjpeg")
      set(seeds ${KORVANE_JPEG_SEEDS})
    endif()
    string(APPEND list "${f} $<TARGET_FILE:${f}> ${KORVANE_FUZZ_DIR}/corpus/${f} ${seeds}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${list}")
endif()
