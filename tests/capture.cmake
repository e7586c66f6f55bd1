# Capture thread: device setup and release, streaming loop, frame conversion
# and the bound on frames waiting for the GUI, all against the fake driver.
function(korvane_capture_test name)
  korvane_suite(capture ${name} TIMEOUT 180 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endfunction()

korvane_capture_test(tst_capture_setup)
korvane_capture_test(tst_capture_loop)
korvane_capture_test(tst_capture_frames)
korvane_capture_test(tst_capture_backlog)
