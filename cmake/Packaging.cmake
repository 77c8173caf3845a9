# Installation of the manual page and the documentation, and the Debian
# package (cpack -G DEB). Included at the end of the top-level CMakeLists.txt,
# after every other install() rule.

# --- Manual page -------------------------------------------------------------
# The page names the stage's deadline, the server and the version in three
# roff strings (.ds KD/KS/KV). The build writes this build's values into a copy
# of the page, so that the page installed with a stage's package describes
# that stage, and compresses the copy as Debian wants it: gzip -9, with no
# file name and no time stamp in the header, so that the same sources give
# the same bytes.
set(_kelvra_man_source ${CMAKE_CURRENT_SOURCE_DIR}/man/kelvra-checksum.1)
set(_kelvra_man_page ${CMAKE_CURRENT_BINARY_DIR}/man/kelvra-checksum.1)
set(_kelvra_man_gz ${_kelvra_man_page}.gz)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kelvra_man_source})
file(READ ${_kelvra_man_source} _kelvra_man_text)

# Replaces the value of the roff string NAME in _kelvra_man_text.
function(_kelvra_set_man_string name value)
  string(REGEX MATCH "\n\\.ds ${name} [^\n]*\n" found "${_kelvra_man_text}")
  if(NOT found)
    message(FATAL_ERROR "man/kelvra-checksum.1 lacks its '.ds ${name}' line")
  endif()
  string(REPLACE "${found}" "\n.ds ${name} ${value}\n" text "${_kelvra_man_text}")
  set(_kelvra_man_text "${text}" PARENT_SCOPE)
endfunction()
_kelvra_set_man_string(KD "${KELVRA_CONTEST_DEADLINE}")
_kelvra_set_man_string(KS "${KELVRA_SERVER_URL}")
_kelvra_set_man_string(KV "${PROJECT_VERSION}")

# Written only when the text changes, so that a reconfigure alone does not
# recompress the page.
set(_kelvra_man_old "")
if(EXISTS ${_kelvra_man_page})
  file(READ ${_kelvra_man_page} _kelvra_man_old)
endif()
if(NOT "${_kelvra_man_old}" STREQUAL "${_kelvra_man_text}")
  file(WRITE ${_kelvra_man_page} "${_kelvra_man_text}")
endif()

find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(
  OUTPUT ${_kelvra_man_gz}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -f -k ${_kelvra_man_page}
  # gzip gives the output the input's time; newer marks it done.
  COMMAND ${CMAKE_COMMAND} -E touch ${_kelvra_man_gz}
  DEPENDS ${_kelvra_man_page}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(kelvra_man ALL DEPENDS ${_kelvra_man_gz})

install(FILES ${_kelvra_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# GNUInstallDirs names the documentation directory after the CMake project
# (kelvra_checksum); the package is kelvra-checksum.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvra-checksum)

# --- Debian package ----------------------------------------------------------
set(KELVRA_PACKAGE_MAINTAINER "Kelvra organisers <kelvra@kelvra.pl>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME kelvra-checksum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvra")
set(CPACK_PACKAGE_CONTACT "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "checks a contest solution file and submits its SHA-256 checksum")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "kelvra-checksum is a console program for the contestants of one stage of\n"
    "the Kelvra contest (deadline ${KELVRA_CONTEST_DEADLINE}). It takes one solution\n"
    "file of at most 200000 bytes, prints its SHA-256 checksum and, when the\n"
    "contestant agrees, posts the checksum over HTTPS to the contest's\n"
    "collection server and prints the answer. The dialogue is in Polish.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps computes Depends from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened with dlopen only when the contestant chooses to send, so
# dpkg-shlibdeps cannot see it: it is named here. libcurl4 is the OpenSSL
# build of libcurl.so.4; 7.87.0 brought CURLOPT_QUICK_EXIT. CPack appends
# this to the computed list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0)")
# The system's trusted roots, against which the server's certificate is checked.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

# A source tarball (cpack --config CPackSourceConfig.cmake) without build
# trees and version control.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
