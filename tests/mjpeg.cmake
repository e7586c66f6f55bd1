# Motion-JPEG: the decoder against the toolkit's reader, whole and in bands,
# the throttled log of its warnings, the decoding pool on its own, and both
# inside the capture thread.
set(_mjpeg_dir ${CMAKE_CURRENT_SOURCE_DIR}/mjpeg)
find_package(JPEG REQUIRED) # libjpeg makes the test frames

function(korvane_mjpeg_test name)
  korvane_suite(mjpeg ${name} TIMEOUT 180 LABELS unit ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
  target_sources(${name} PRIVATE ${_mjpeg_dir}/JpegCorpus.h)
  target_include_directories(${name} PRIVATE ${_mjpeg_dir})
  target_link_libraries(${name} PRIVATE JPEG::JPEG)
endfunction()

korvane_mjpeg_test(tst_mjpeg_decoder)
korvane_mjpeg_test(tst_mjpeg_bands)
korvane_mjpeg_test(tst_decode_pool)
korvane_mjpeg_test(tst_capture_mjpeg)
korvane_mjpeg_test(tst_capture_resize)
