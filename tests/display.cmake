# Video widget and the scaling of the picture to it.
set(_display_dir ${CMAKE_CURRENT_SOURCE_DIR}/display)

function(korvane_display_test name)
  korvane_suite(display ${name} TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=1;QT_ENABLE_HIGHDPI_SCALING=0")
endfunction()

korvane_display_test(tst_videowidget)
korvane_display_test(tst_videowidget_devices)
korvane_display_test(tst_framescaler)

# The video widget on screen by screenshot: the frame pixel for pixel at its
# own size and the scaled picture where the formula puts it, at device pixel
# ratios 1 and 2. Not under ThreadSanitizer, which cannot follow the fork of
# the screenshot tool from inside Qt (see app.screenshot in
# scripts/sanitizers.sh).
add_executable(video_shot ${_display_dir}/video_shot.cpp)
target_link_libraries(video_shot PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
if(NOT KORVANE_SANITIZE STREQUAL "thread")
  add_test(NAME display.video_screenshot
    COMMAND bash ${KORVANE_TEST_SUPPORT_DIR}/xvfb-run.sh $<TARGET_FILE:video_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts/video)
  add_test(NAME display.video_screenshot_ratio2
    COMMAND bash ${KORVANE_TEST_SUPPORT_DIR}/xvfb-run.sh env QT_SCALE_FACTOR=2
      $<TARGET_FILE:video_shot> ${CMAKE_CURRENT_BINARY_DIR}/artifacts/video-ratio2)
  set_tests_properties(display.video_screenshot display.video_screenshot_ratio2 PROPERTIES
    LABELS display SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
