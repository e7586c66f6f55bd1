# Frame conversion against memcpy and libyuv, and Motion-JPEG decoding.
find_package(JPEG)
find_path(KORVANE_LIBYUV_INCLUDE_DIR libyuv.h)
find_library(KORVANE_LIBYUV_LIBRARY yuv)
if(NOT JPEG_FOUND)
  message(STATUS "libjpeg not found: bench_conversion skipped")
  return()
endif()

add_executable(bench_conversion conversion_bench.cpp)
target_include_directories(bench_conversion PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_conversion PRIVATE korvane_core benchmark::benchmark JPEG::JPEG korvane_warnings)
if(KORVANE_LIBYUV_INCLUDE_DIR AND KORVANE_LIBYUV_LIBRARY)
  target_include_directories(bench_conversion SYSTEM PRIVATE ${KORVANE_LIBYUV_INCLUDE_DIR})
  target_link_libraries(bench_conversion PRIVATE ${KORVANE_LIBYUV_LIBRARY})
  target_compile_definitions(bench_conversion PRIVATE KORVANE_HAVE_LIBYUV)
else()
  message(STATUS "libyuv not found: bench_conversion runs without its libyuv rows")
endif()

# Keeps the benchmark built and runnable; figures come from a full run.
add_test(NAME bench_conversion_smoke COMMAND bench_conversion --benchmark_min_time=0.01)
set_tests_properties(bench_conversion_smoke PROPERTIES LABELS bench TIMEOUT 300)
