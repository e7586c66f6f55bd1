# Capture thread: device setup and release, streaming loop, frame conversion
# and the bound on frames waiting for the GUI, all against the fake driver.
set(_capture_dir ${CMAKE_CURRENT_SOURCE_DIR}/capture)

function(korvane_capture_test name)
  add_executable(${name} ${_capture_dir}/${name}.cpp)
  target_link_libraries(${name} PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
  add_test(NAME capture.${name} COMMAND ${name})
  set_tests_properties(capture.${name} PROPERTIES
    LABELS capture
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
    TIMEOUT 180)
endfunction()

korvane_capture_test(tst_capture_setup)
korvane_capture_test(tst_capture_loop)
korvane_capture_test(tst_capture_frames)
korvane_capture_test(tst_capture_backlog)
