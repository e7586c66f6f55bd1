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
korvane_window_test(tst_mainwindow)
korvane_window_test(tst_aboutdialog)
