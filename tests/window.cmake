# Video widget, main window, help menu and about dialog.
set(_window_dir ${CMAKE_CURRENT_SOURCE_DIR}/window)

function(korvane_window_test name)
  add_executable(${name} ${_window_dir}/${name}.cpp)
  target_link_libraries(${name} PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
  add_test(NAME window.${name} COMMAND ${name})
  set_tests_properties(window.${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=1;QT_ENABLE_HIGHDPI_SCALING=0"
    TIMEOUT 120)
endfunction()

korvane_window_test(tst_videowidget)
korvane_window_test(tst_videowidget_devices)
korvane_window_test(tst_framescaler)
korvane_window_test(tst_mainwindow)
korvane_window_test(tst_aboutdialog)

# Seen as a person sees it: the window in a real X server on the fake driver,
# checked by screenshot. The screenshots stay in tests/artifacts/.
add_executable(window_shot ${_window_dir}/window_shot.cpp)
target_link_libraries(window_shot PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_test(NAME window.screenshot
  COMMAND bash ${_window_dir}/xvfb-run.sh $<TARGET_FILE:window_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
set_tests_properties(window.screenshot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Opens the video window on a device until the start dialog can: korvane-window
# DEVICE [AUDIO [FPS]].
add_executable(korvane-window ${_window_dir}/korvane_window.cpp)
target_link_libraries(korvane-window PRIVATE korvane_core korvane_warnings)

# The window's keys pressed for real, in Xvfb under a window manager: F and
# Esc after the menu bar has taken the keyboard, in and out of full screen.
# Not under ThreadSanitizer, for the xcb platform's event thread (see the
# start-up loop test in dialog.cmake).
add_executable(window_keys ${_window_dir}/window_keys.cpp)
target_link_libraries(window_keys PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME window.keys
    COMMAND bash ${_window_dir}/xvfb-run.sh bash ${_window_dir}/wm-run.sh $<TARGET_FILE:window_keys>)
  set_tests_properties(window.keys PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The video widget on screen by screenshot: the frame pixel for pixel at its
# own size and the scaled picture where the formula puts it, at device pixel
# ratios 1 and 2. Not under ThreadSanitizer, which cannot follow the fork of
# the screenshot tool from inside Qt (see window.screenshot in
# scripts/sanitizers.sh).
add_executable(video_shot ${_window_dir}/video_shot.cpp)
target_link_libraries(video_shot PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME window.video_screenshot
    COMMAND bash ${_window_dir}/xvfb-run.sh $<TARGET_FILE:video_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts/video)
  add_test(NAME window.video_screenshot_ratio2
    COMMAND bash ${_window_dir}/xvfb-run.sh env QT_SCALE_FACTOR=2
      $<TARGET_FILE:video_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts/video-ratio2)
  set_tests_properties(window.video_screenshot window.video_screenshot_ratio2 PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 120)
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
  add_executable(wayland_case ${_window_dir}/wayland_case.cpp)
  target_link_libraries(wayland_case PRIVATE Qt6::Gui korvane_test_support korvane_warnings)
  add_dependencies(wayland_case korvane korvane_wayland_device)
  add_test(NAME window.wayland
    COMMAND wayland_case $<TARGET_FILE:korvane> $<TARGET_FILE:korvane_wayland_device>
      ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
  set_tests_properties(window.wayland PROPERTIES LABELS wayland SKIP_RETURN_CODE 77 TIMEOUT 90)
endif()
