# Motion-JPEG: the decoder against the toolkit's reader, whole and in bands,
# the throttled log of its warnings, the decoding pool on its own, and both
# inside the capture thread.
set(_mjpeg_dir ${CMAKE_CURRENT_SOURCE_DIR}/mjpeg)
find_package(JPEG REQUIRED) # libjpeg makes the test frames

function(korvane_mjpeg_test name)
  add_executable(${name} ${_mjpeg_dir}/${name}.cpp ${_mjpeg_dir}/JpegCorpus.h)
  target_include_directories(${name} PRIVATE ${_mjpeg_dir})
  target_link_libraries(${name} PRIVATE korvane_core korvane_test_support Qt6::Test JPEG::JPEG korvane_warnings)
  add_test(NAME mjpeg.${name} COMMAND ${name})
  set_tests_properties(mjpeg.${name} PROPERTIES
    LABELS "unit;mjpeg"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
    TIMEOUT 180)
endfunction()

korvane_mjpeg_test(tst_mjpeg_decoder)
korvane_mjpeg_test(tst_mjpeg_bands)
korvane_mjpeg_test(tst_decode_pool)
korvane_mjpeg_test(tst_capture_mjpeg)
korvane_mjpeg_test(tst_capture_resize)
