# Desktop integration files and the Debian package. Packaging a sanitizer
# build would test nothing the main build does not, so those builds skip it.
if(KORVANE_SANITIZE STREQUAL "")
  set(_korvane_pkg_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

  add_test(NAME packaging_desktop_entry
           COMMAND bash ${_korvane_pkg_dir}/validate-metadata.sh desktop
                   ${PROJECT_SOURCE_DIR}/data/korvane.desktop)
  add_test(NAME packaging_metainfo
           COMMAND bash ${_korvane_pkg_dir}/validate-metadata.sh metainfo
                   ${PROJECT_BINARY_DIR}/data/org.korvane.Korvane.metainfo.xml)
  add_test(NAME packaging_manpage
           COMMAND bash ${_korvane_pkg_dir}/validate-metadata.sh manpage
                   ${PROJECT_BINARY_DIR}/data/korvane.1)
  add_test(NAME packaging_icon
           COMMAND bash ${_korvane_pkg_dir}/validate-metadata.sh icon
                   ${PROJECT_SOURCE_DIR}/data/korvane.svg)

  # Reads the build tree's CPack configuration, which is generated after this
  # directory is processed; the program itself must have been built.
  add_test(NAME packaging_deb
           COMMAND bash ${_korvane_pkg_dir}/package.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
                   ${PROJECT_SOURCE_DIR}/LICENSE "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(packaging_deb PROPERTIES TIMEOUT 180)

  # Debian's own package checker on the same package: no errors, no warnings.
  add_test(NAME packaging_lintian
           COMMAND bash ${_korvane_pkg_dir}/lintian.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging_lintian PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

  # The configurable parts of the metadata (web addresses, maintainer), in
  # scratch trees configured from this source tree.
  add_test(NAME packaging_configure
           COMMAND bash ${_korvane_pkg_dir}/configure.sh ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND}
                   ${CMAKE_GENERATOR})
  set_tests_properties(packaging_configure PROPERTIES TIMEOUT 120)
endif()
