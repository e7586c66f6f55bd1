# Start dialog, device discovery and the start-up loop of the program.
set(_dialog_dir ${CMAKE_CURRENT_SOURCE_DIR}/dialog)
set(_dialog_env "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=1;QT_ENABLE_HIGHDPI_SCALING=0")

function(korvane_dialog_test name)
  add_executable(${name} ${_dialog_dir}/${name}.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
  add_test(NAME dialog.${name} COMMAND ${name})
  set_tests_properties(dialog.${name} PROPERTIES ENVIRONMENT "${_dialog_env}" TIMEOUT 120)
endfunction()

# Layout, keys, matching rule, and the audio list from ALSA's real hint
# machinery under private configurations.
korvane_dialog_test(tst_devicedialog)

# The video list over real directory entries in a private /dev (needs root,
# skips otherwise), with the fake driver where a capability answer is needed.
korvane_dialog_test(tst_videodiscovery)

# The audio list against scripted name hints; the link routes ALSA's hint
# functions and free() through the test so that every release is counted.
korvane_dialog_test(tst_audiohints)
target_link_options(tst_audiohints PRIVATE -Wl,--wrap=free -Wl,--wrap=snd_device_name_hint
  -Wl,--wrap=snd_device_name_get_hint -Wl,--wrap=snd_device_name_free_hint)
