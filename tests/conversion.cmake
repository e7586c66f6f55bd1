# Pixel conversion: formula, every kernel against it, layouts and bounds.
add_executable(conversion_test conversion_test.cpp)
target_link_libraries(conversion_test PRIVATE korvane_core korvane_test_support Qt6::Test korvane_warnings)
add_test(NAME conversion_test COMMAND conversion_test)
set_tests_properties(conversion_test PROPERTIES LABELS "unit;capture" TIMEOUT 300)
