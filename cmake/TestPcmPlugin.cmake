# The virtual ALSA device of the audio tests and the latency bench, an ALSA
# I/O plug-in that ALSA loads by path: pcm_type.korvanetest { lib "..." }.
include_guard(GLOBAL)
add_library(korvane_test_pcm MODULE ${PROJECT_SOURCE_DIR}/tests/audio/TestPcmPlugin.cpp)
set_target_properties(korvane_test_pcm PROPERTIES
  OUTPUT_NAME asound_module_pcm_korvanetest
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/alsa-test)
# PIC selects the dynamic form of ALSA's plug-in version symbol.
target_compile_definitions(korvane_test_pcm PRIVATE PIC)
target_link_libraries(korvane_test_pcm PRIVATE PkgConfig::ALSA korvane_warnings)
