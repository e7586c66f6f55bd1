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
# Its keys once more under a platform theme whose Return opens a focused
# combo box's list, as GTK's does: the xcb platform's GNOME theme, in Xvfb.
# Not under ThreadSanitizer, for the xcb event thread (see tst_loop below).
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME dialog.tst_devicedialog.gnome_theme
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/xvfb-run.sh
            env QT_QPA_PLATFORMTHEME=gnome KORVANE_TEST_RETURN_OPENS_LIST=1
            $<TARGET_FILE:tst_devicedialog> keysThroughRouting)
  set_tests_properties(dialog.tst_devicedialog.gnome_theme PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The video list over real directory entries in a private /dev (needs root,
# skips otherwise), with the fake driver where a capability answer is needed.
korvane_dialog_test(tst_videodiscovery)

# The audio list against scripted name hints; the link routes ALSA's hint
# functions and free() through the test so that every release is counted.
korvane_dialog_test(tst_audiohints)
target_link_options(tst_audiohints PRIVATE -Wl,--wrap=free -Wl,--wrap=snd_device_name_hint
  -Wl,--wrap=snd_device_name_get_hint -Wl,--wrap=snd_device_name_free_hint)

# The real program in Xvfb: dialog loop, settings, keys, window-manager close.
# Each test function is a test of its own, so that they run side by side.
# Not in ThreadSanitizer builds: there the xcb platform's event thread, which
# only this test loads, hands every X event to the GUI thread inside
# uninstrumented Qt, and each hand-over reads as a race; the program's own
# threads are covered under ThreadSanitizer by the offscreen window tests.
pkg_check_modules(KORVANE_XCB IMPORTED_TARGET xcb)
if(KORVANE_SANITIZE STREQUAL "thread")
  message(STATUS "ThreadSanitizer build: the end-to-end loop test is left out")
elseif(KORVANE_XCB_FOUND)
  add_executable(tst_loop ${_dialog_dir}/tst_loop.cpp)
  target_link_libraries(tst_loop PRIVATE Qt6::Core Qt6::Test PkgConfig::KORVANE_XCB korvane_warnings)
  target_include_directories(tst_loop PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(tst_loop PRIVATE KORVANE_BINARY="$<TARGET_FILE:korvane>")
  add_dependencies(tst_loop korvane)
  # The error box as the test expects it, drawn by the toolkit for comparison.
  add_executable(errorbox_reference ${_dialog_dir}/errorbox_reference.cpp)
  target_link_libraries(errorbox_reference PRIVATE Qt6::Widgets korvane_warnings)
  target_compile_definitions(tst_loop PRIVATE ERRORBOX_REFERENCE="$<TARGET_FILE:errorbox_reference>")
  add_dependencies(tst_loop errorbox_reference)
  foreach(fn cancelWritesNothing firstStartAndWindowManagerClose choiceStoredAndEscReturnsToDialog
             emptyChoiceShowsErrorAndKeepsSettings damagedSettings standardOptions noGraphicalSession)
    add_test(NAME dialog.tst_loop.${fn} COMMAND tst_loop ${fn})
    set_tests_properties(dialog.tst_loop.${fn} PROPERTIES TIMEOUT 240)
  endforeach()
else()
  message(STATUS "xcb development files missing: the end-to-end loop test is not built")
endif()
