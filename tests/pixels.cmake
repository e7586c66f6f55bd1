# Pixel conversion: formula, every kernel against it, layouts and bounds;
# uncompressed frames into pooled pictures, whole and in bands.
set(_pixels_dir ${CMAKE_CURRENT_SOURCE_DIR}/pixels)

add_executable(conversion_test ${_pixels_dir}/conversion_test.cpp)
target_link_libraries(conversion_test PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_test(NAME pixels.conversion_test COMMAND conversion_test)
set_tests_properties(pixels.conversion_test PROPERTIES LABELS "unit;pixels" TIMEOUT 300)

add_executable(tst_raw_frames ${_pixels_dir}/tst_raw_frames.cpp)
target_link_libraries(tst_raw_frames PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_test(NAME pixels.tst_raw_frames COMMAND tst_raw_frames)
set_tests_properties(pixels.tst_raw_frames PROPERTIES
  LABELS pixels
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
  TIMEOUT 180)
