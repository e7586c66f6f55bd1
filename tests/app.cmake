# The program's shell: the start dialog, device discovery, the main window
# with its help menu and about dialog, and the start-up loop of the program.
set(_app_dir ${CMAKE_CURRENT_SOURCE_DIR}/app)
set(_app_env "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=1;QT_ENABLE_HIGHDPI_SCALING=0")

function(korvane_app_test name timeout)
  korvane_suite(app ${name} TIMEOUT ${timeout} ENVIRONMENT "${_app_env}")
endfunction()

# --- Main window, help menu and about dialog ---
korvane_app_test(tst_mainwindow 120)
korvane_app_test(tst_aboutdialog 120)

# Seen as a person sees it: the window in a real X server on the fake driver,
# checked by screenshot. The screenshots stay in tests/artifacts/.
add_executable(window_shot ${_app_dir}/window_shot.cpp)
target_link_libraries(window_shot PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_test(NAME app.screenshot
  COMMAND bash ${KORVANE_TEST_SUPPORT_DIR}/xvfb-run.sh $<TARGET_FILE:window_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
set_tests_properties(app.screenshot PROPERTIES LABELS app SKIP_RETURN_CODE 77 TIMEOUT 120)

# Opens the video window on a device until the start dialog can: korvane-window
# DEVICE [AUDIO [FPS]].
add_executable(korvane-window ${_app_dir}/korvane_window.cpp)
target_link_libraries(korvane-window PRIVATE korvane_core korvane_warnings)

# The window's keys pressed for real, in Xvfb under a window manager: F and
# Esc after the menu bar has taken the keyboard, in and out of full screen.
# Not under ThreadSanitizer, for the xcb platform's event thread (see the
# start-up loop test below).
add_executable(window_keys ${_app_dir}/window_keys.cpp)
target_link_libraries(window_keys PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME app.keys
    COMMAND bash ${KORVANE_TEST_SUPPORT_DIR}/xvfb-run.sh bash ${KORVANE_TEST_SUPPORT_DIR}/wm-run.sh $<TARGET_FILE:window_keys>)
  set_tests_properties(app.keys PROPERTIES LABELS app SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The shipped program natively on Wayland, under a headless sway, on the
# benchmark's preloaded fake device (built here from its source, so that the
# case does not need the benchmarks). Not in sanitizer builds: it tests the
# program on a desktop, which the offscreen tests cover for memory and threads.
if(KORVANE_SANITIZE STREQUAL "")
  find_package(Threads REQUIRED)
  add_library(korvane_wayland_device MODULE ${PROJECT_SOURCE_DIR}/bench/program/fake_device_preload.cpp)
  target_link_libraries(korvane_wayland_device PRIVATE korvane_warnings ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(korvane_wayland_device PROPERTIES PREFIX "" AUTOMOC OFF)
  add_executable(wayland_case ${_app_dir}/wayland_case.cpp)
  target_link_libraries(wayland_case PRIVATE Qt6::Gui korvane_test_support korvane_warnings)
  add_dependencies(wayland_case korvane korvane_wayland_device)
  add_test(NAME app.wayland
    COMMAND wayland_case $<TARGET_FILE:korvane> $<TARGET_FILE:korvane_wayland_device>
      ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
  set_tests_properties(app.wayland PROPERTIES LABELS "app;wayland" SKIP_RETURN_CODE 77 TIMEOUT 90)
endif()

# --- Start dialog and device discovery ---
# Layout, keys, matching rule, and the audio list from ALSA's real hint
# machinery under private configurations.
korvane_app_test(tst_devicedialog 120)
# Its keys once more under a platform theme whose Return opens a focused
# combo box's list, as GTK's does: the xcb platform's GNOME theme, in Xvfb.
# Not under ThreadSanitizer, for the xcb event thread (see tst_loop below).
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME app.tst_devicedialog.gnome_theme
    COMMAND bash ${KORVANE_TEST_SUPPORT_DIR}/xvfb-run.sh
            env QT_QPA_PLATFORMTHEME=gnome KORVANE_TEST_RETURN_OPENS_LIST=1
            $<TARGET_FILE:tst_devicedialog> keysThroughRouting)
  set_tests_properties(app.tst_devicedialog.gnome_theme PROPERTIES LABELS app SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The grabber's own sound card, found on a sysfs tree of the test's own.
korvane_app_test(tst_soundpairing 60)

# The video list over real directory entries in a private /dev (needs root,
# skips otherwise), with the fake driver where a capability answer is needed.
korvane_app_test(tst_videodiscovery 120)

# The audio list against scripted name hints; the link routes ALSA's hint
# functions and free() through the test so that every release is counted.
korvane_app_test(tst_audiohints 120)
target_link_options(tst_audiohints PRIVATE -Wl,--wrap=free -Wl,--wrap=snd_device_name_hint
  -Wl,--wrap=snd_device_name_get_hint -Wl,--wrap=snd_device_name_free_hint)

# --- The start-up loop ---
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
  add_executable(tst_loop ${_app_dir}/tst_loop.cpp)
  target_link_libraries(tst_loop PRIVATE Qt6::Core Qt6::Test PkgConfig::KORVANE_XCB korvane_warnings)
  target_include_directories(tst_loop PRIVATE ${KORVANE_TEST_SUPPORT_DIR})
  target_compile_definitions(tst_loop PRIVATE KORVANE_BINARY="$<TARGET_FILE:korvane>")
  add_dependencies(tst_loop korvane)
  # The error box as the test expects it, drawn by the toolkit for comparison.
  add_executable(errorbox_reference ${_app_dir}/errorbox_reference.cpp)
  target_link_libraries(errorbox_reference PRIVATE Qt6::Widgets korvane_warnings)
  target_compile_definitions(tst_loop PRIVATE ERRORBOX_REFERENCE="$<TARGET_FILE:errorbox_reference>")
  add_dependencies(tst_loop errorbox_reference)
  set(_loop_functions cancelWritesNothing firstStartAndWindowManagerClose choiceStoredAndEscReturnsToDialog
      emptyChoiceShowsErrorAndKeepsSettings damagedSettings standardOptions noGraphicalSession
      firstStartPairsTheGrabbersSound)
  # A node that answers like a capture device: the Wayland case's preloaded
  # fake device, where it is built (not in sanitizer builds, whose runtime
  # must come first).
  if(TARGET korvane_wayland_device)
    target_compile_definitions(tst_loop PRIVATE KORVANE_FAKE_DEVICE="$<TARGET_FILE:korvane_wayland_device>")
    add_dependencies(tst_loop korvane_wayland_device)
    list(APPEND _loop_functions identityStored grabberFoundAgainAfterRenumbering)
  endif()
  foreach(fn ${_loop_functions})
    add_test(NAME app.tst_loop.${fn} COMMAND tst_loop ${fn})
    set_tests_properties(app.tst_loop.${fn} PROPERTIES LABELS app TIMEOUT 240)
  endforeach()
else()
  message(STATUS "xcb development files missing: the end-to-end loop test is not built")
endif()
