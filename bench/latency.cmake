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
