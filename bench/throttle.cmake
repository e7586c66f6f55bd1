# Frames waiting for a slow GUI: memory and picture age with the capture
# thread's bound on frames in flight and without it, through the fake V4L2
# driver of the test suite. Needs no benchmark library; no return() here, so
# the fragments included after this one are not skipped.
if(TARGET korvane_test_support)
  add_executable(bench_throttle ${CMAKE_CURRENT_LIST_DIR}/throttle_bench.cpp)
  target_link_libraries(bench_throttle PRIVATE korvane_core korvane_test_support korvane_warnings)

  # Keeps the program built and runnable, and fails if a bounded run ever
  # lets more frames wait than the bound; the figures come from a full run.
  add_test(NAME bench_throttle_smoke
    COMMAND bench_throttle --size 640x480 --mode bounded --seconds 4 --paint-ms 500)
  set_tests_properties(bench_throttle_smoke PROPERTIES
    LABELS bench TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
else()
  message(STATUS "tests not built: bench_throttle skipped")
endif()
