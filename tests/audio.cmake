# Audio pass-through against ALSA itself. The configurations are private to
# each test process (ALSA_CONFIG_PATH) and built from ALSA's own plug-ins plus
# a small virtual device of our own (an ALSA I/O plug-in), so no sound card
# and no sound server is needed.
set(_audio_dir ${CMAKE_CURRENT_SOURCE_DIR}/audio)

include(${PROJECT_SOURCE_DIR}/cmake/TestPcmPlugin.cmake)

function(korvane_audio_test name)
  korvane_suite(audio ${name} TIMEOUT 180 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
  target_sources(${name} PRIVATE ${_audio_dir}/AlsaSandbox.h)
  target_include_directories(${name} PRIVATE ${_audio_dir})
  target_compile_definitions(${name} PRIVATE
    KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
  add_dependencies(${name} korvane_test_pcm)
endfunction()

korvane_audio_test(tst_audiothread)
korvane_audio_test(tst_audiobinding)

# The same against real sound servers, started and restarted by the test;
# their packages are fetched and unpacked into a cache, never installed.
add_executable(tst_soundserver ${_audio_dir}/tst_soundserver.cpp ${_audio_dir}/AlsaSandbox.h)
target_include_directories(tst_soundserver PRIVATE ${_audio_dir})
target_compile_definitions(tst_soundserver PRIVATE KORVANE_TEST_PCM_PLUGIN="$<TARGET_FILE:korvane_test_pcm>")
target_link_libraries(tst_soundserver PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_dependencies(tst_soundserver korvane_test_pcm)
add_test(NAME audio.tst_soundserver
  COMMAND bash ${_audio_dir}/with-sound-servers.sh $<TARGET_FILE:tst_soundserver>)
set_tests_properties(audio.tst_soundserver PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
  LABELS "audio;soundserver"
  SKIP_RETURN_CODE 77
  TIMEOUT 300)
korvane_audio_test(tst_driftcontroller)
korvane_audio_test(tst_resampler)
korvane_audio_test(tst_audiodrift)
korvane_audio_test(tst_alsapcm)
