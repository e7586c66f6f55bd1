# Drawing the frame into the window: the toolkit's smooth drawing against
# FrameScaler into a picture of its own or straight into the device, and the
# whole widget, per painted frame.
add_executable(bench_scaling ${CMAKE_CURRENT_LIST_DIR}/scaling_bench.cpp)
target_link_libraries(bench_scaling PRIVATE korvane_core korvane_libyuv benchmark::benchmark korvane_warnings)

add_test(NAME bench_scaling_smoke COMMAND bench_scaling --benchmark_min_time=0.01)
set_tests_properties(bench_scaling_smoke PROPERTIES LABELS bench TIMEOUT 120)
