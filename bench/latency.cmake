# Delay of the sound pass-through between two clocked test devices, from the
# devices' own time stamps. Not a Google Benchmark: the figure is a delay
# distribution over a few seconds of real-time streaming, not a throughput.
set(_latency_audio_dir ${CMAKE_SOURCE_DIR}/tests/audio)

include(${PROJECT_SOURCE_DIR}/cmake/TestPcmPlugin.cmake)

add_executable(audio_latency ${CMAKE_CURRENT_SOURCE_DIR}/audio_latency.cpp)
target_include_directories(audio_latency PRIVATE ${_latency_audio_dir})
target_compile_definitions(audio_latency PRIVATE KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
target_link_libraries(audio_latency PRIVATE korvane_core korvane_warnings)
add_dependencies(audio_latency korvane_test_pcm)

# A one-second run keeps the measuring program working.
if(KORVANE_BUILD_TESTS)
  add_test(NAME bench.audio_latency COMMAND audio_latency --seconds 1)
  set_tests_properties(bench.audio_latency PROPERTIES LABELS bench TIMEOUT 60)
endif()

# The pass-through between clocks that do not agree: the resampler's CPU and
# the delay over time, with a plot (audio_drift.png in the output directory).
add_executable(audio_drift ${CMAKE_CURRENT_SOURCE_DIR}/audio_drift.cpp)
target_include_directories(audio_drift PRIVATE ${_latency_audio_dir})
target_compile_definitions(audio_drift PRIVATE KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
target_link_libraries(audio_drift PRIVATE korvane_core Qt6::Gui korvane_warnings)
add_dependencies(audio_drift korvane_test_pcm)
if(KORVANE_BUILD_TESTS)
  add_test(NAME bench.audio_drift
    COMMAND audio_drift --seconds 2 --offsets 1000 --cpu-seconds 2 --out ${CMAKE_CURRENT_BINARY_DIR}/audio_drift-smoke)
  set_tests_properties(bench.audio_drift PROPERTIES LABELS bench TIMEOUT 60 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
