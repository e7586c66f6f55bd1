# Desktop integration (menu entry, icon, AppStream metadata, manual page) and
# the Debian package built from the same install rules.

set(KORVANE_APP_ID org.korvane.Korvane)
set(KORVANE_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(KORVANE_DATA_BINARY_DIR ${PROJECT_BINARY_DIR}/data)

# Web addresses are known only to whoever publishes the program, so none is
# made up here: each is written into the metadata only when it is set.
set(KORVANE_HOMEPAGE_URL "" CACHE STRING
    "Web address of the project's home page (AppStream metadata, Debian package); empty: none")
set(KORVANE_SCREENSHOT_URL "" CACHE STRING
    "Web address of the window screenshot named in the AppStream metadata; empty: no screenshot")
# Build trees configured before the addresses became optional still hold the
# old made-up default.
if(KORVANE_SCREENSHOT_URL MATCHES "^https://korvane\\.example/")
  set_property(CACHE KORVANE_SCREENSHOT_URL PROPERTY VALUE "")
endif()

# Debian wants "Name <address>" here. The default names the developer with an
# address under the reserved .invalid domain: syntactically valid, and plainly
# not something to write to; whoever builds packages for others sets their own.
set(KORVANE_DEB_MAINTAINER "Brelund <brelund@korvane.invalid>" CACHE STRING
    "Maintainer field of the Debian package, as \"Name <address>\"")
if(NOT KORVANE_DEB_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "KORVANE_DEB_MAINTAINER must read \"Name <address>\", not \"${KORVANE_DEB_MAINTAINER}\"")
endif()

# Text for an XML element's content or attribute.
function(korvane_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(KORVANE_METAINFO_URLS "")
if(NOT KORVANE_HOMEPAGE_URL STREQUAL "")
  korvane_xml_escape(_korvane_url "${KORVANE_HOMEPAGE_URL}")
  set(KORVANE_METAINFO_URLS "  <url type=\"homepage\">${_korvane_url}</url>")
endif()
set(KORVANE_METAINFO_SCREENSHOTS "")
if(NOT KORVANE_SCREENSHOT_URL STREQUAL "")
  korvane_xml_escape(_korvane_url "${KORVANE_SCREENSHOT_URL}")
  string(CONCAT KORVANE_METAINFO_SCREENSHOTS
      "  <screenshots>\n"
      "    <screenshot type=\"default\">\n"
      "      <caption>The video window with the live picture and the status line</caption>\n"
      "      <caption xml:lang=\"de\">Das Videofenster mit Live-Bild und Statuszeile</caption>\n"
      "      <image>${_korvane_url}</image>\n"
      "    </screenshot>\n"
      "  </screenshots>")
endif()

configure_file(${KORVANE_DATA_DIR}/korvane.1.in
               ${KORVANE_DATA_BINARY_DIR}/korvane.1 @ONLY)
configure_file(${KORVANE_DATA_DIR}/${KORVANE_APP_ID}.metainfo.xml.in
               ${KORVANE_DATA_BINARY_DIR}/${KORVANE_APP_ID}.metainfo.xml @ONLY)

# The licence as Debian's machine-readable copyright file. Made from LICENSE
# itself, so that the two cannot drift apart: its copyright line becomes the
# Copyright field, the terms below it the licence text (Debian calls this
# licence Expat; "MIT" names several).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _korvane_license)
if(NOT _korvane_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(Permission [^\n]*\n.*)$")
  message(FATAL_ERROR "LICENSE: expected a \"Copyright (c) ...\" line followed by the licence terms")
endif()
set(KORVANE_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" KORVANE_COPYRIGHT_TERMS)
# Continuation lines start with a blank; an empty line is written " .".
string(REGEX REPLACE "\n\n+" "\n.\n" KORVANE_COPYRIGHT_TERMS "${KORVANE_COPYRIGHT_TERMS}")
string(REPLACE "\n" "\n " KORVANE_COPYRIGHT_TERMS "${KORVANE_COPYRIGHT_TERMS}")
set(KORVANE_COPYRIGHT_SOURCE "")
if(NOT KORVANE_HOMEPAGE_URL STREQUAL "")
  set(KORVANE_COPYRIGHT_SOURCE "Source: ${KORVANE_HOMEPAGE_URL}\n")
endif()
configure_file(${KORVANE_DATA_DIR}/copyright.in ${KORVANE_DATA_BINARY_DIR}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# Debian ships manual pages and changelogs gzip-compressed. Done at configure
# time (configure_file regenerates the inputs anyway), so that installing and
# packaging never have to build anything. -n keeps the archive free of time
# stamps. Without gzip the file is installed as it is.
find_program(KORVANE_GZIP gzip)
function(korvane_gzip out input)
  set(${out} ${input} PARENT_SCOPE)
  if(KORVANE_GZIP)
    get_filename_component(_name ${input} NAME)
    execute_process(
      COMMAND ${KORVANE_GZIP} -9 -n -c ${input}
      OUTPUT_FILE ${KORVANE_DATA_BINARY_DIR}/${_name}.gz
      RESULT_VARIABLE _result)
    if(_result EQUAL 0)
      set(${out} ${KORVANE_DATA_BINARY_DIR}/${_name}.gz PARENT_SCOPE)
    endif()
  endif()
endfunction()
korvane_gzip(KORVANE_MANPAGE ${KORVANE_DATA_BINARY_DIR}/korvane.1)
# A native package (no Debian revision) keeps its history in changelog.gz.
configure_file(${KORVANE_DATA_DIR}/changelog ${KORVANE_DATA_BINARY_DIR}/changelog COPYONLY)
korvane_gzip(KORVANE_CHANGELOG ${KORVANE_DATA_BINARY_DIR}/changelog)

# qt_standard_project_setup() gives executables an $ORIGIN run path for
# libraries installed beside them. Korvane installs none, and a packaged
# program in /usr/bin must not search directories of its own (Debian policy).
if(TARGET korvane)
  set_target_properties(korvane PROPERTIES INSTALL_RPATH "")
endif()

install(FILES ${KORVANE_DATA_DIR}/korvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVANE_DATA_DIR}/korvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KORVANE_DATA_BINARY_DIR}/${KORVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KORVANE_MANPAGE}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KORVANE_CHANGELOG} ${KORVANE_DATA_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Projekt Wolmar")
set(CPACK_PACKAGE_CONTACT "${KORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_DEB_MAINTAINER}")
if(NOT KORVANE_HOMEPAGE_URL STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORVANE_HOMEPAGE_URL}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Korvane zeigt das Live-Bild eines V4L2-Aufnahmegeräts (Motion-JPEG, YUYV\n"
    "oder NV12), typischerweise eines USB-HDMI-Grabbers, und reicht den Ton\n"
    "eines ALSA-Aufnahmegeräts an das Standard-Wiedergabegerät von ALSA durch.\n"
    "Ein Startdialog wählt Video-Gerät, Audio-Gerät und Bildrate.")
set(CPACK_STRIP_FILES ON)
# CPack asks dpkg for the architecture, which is the host's; a cross build
# names its target's, and strips with the target's binutils.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE _korvane_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _korvane_deb_arch_result)
  if(NOT _korvane_deb_arch_result EQUAL 0 OR _korvane_deb_arch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture does not know ${CMAKE_LIBRARY_ARCHITECTURE} (dpkg-dev)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_korvane_deb_arch})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Every dependency comes from the shared-library scan; Motion-JPEG is
# decoded with libjpeg, which the program links (libjpeg62-turbo).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The toolkit's Wayland platform plug-in: without it a Wayland session runs
# the program through Xwayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# "package_source": the source tree without the repository, build trees or
# editor caches.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/\\.cache/")
include(CPack)
