# Installation of the manual pages and the documentation, and the Debian
# packages (cpack -G DEB). Included at the end of the top-level CMakeLists.txt,
# after every other install() rule.

# --- Manual pages ------------------------------------------------------------
# Each page names what this build decides (the stage's deadline, the server,
# the version, the program's limits) in roff strings (.ds NAME value). The
# build writes this build's values into a copy of the page, so that the page
# installed with a stage's package describes that stage, and compresses the
# copy as Debian wants it: gzip -9, with no file name and no time stamp in
# the header, so that the same sources give the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# kelvra_man_page(PAGE TARGET GZ_VAR NAME VALUE [NAME VALUE ...]): the copy
# of man/PAGE with the value of each roff string NAME replaced by VALUE, and
# the target TARGET (part of ALL) that compresses it; GZ_VAR receives the
# path of the compressed page.
function(kelvra_man_page page target gz_var)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/man/${page})
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
  set(gz ${copy}.gz)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  # The pairs are read by index, ARGV<n>, which keeps a value whole even
  # when it holds a semicolon.
  math(EXPR odd "(${ARGC} - 3) % 2")
  if(odd)
    message(FATAL_ERROR "kelvra_man_page(${page}): each roff string needs a value")
  endif()
  math(EXPR last "${ARGC} - 1")
  if(last GREATER_EQUAL 3)
    foreach(i RANGE 3 ${last} 2)
      math(EXPR j "${i} + 1")
      set(name "${ARGV${i}}")
      set(value "${ARGV${j}}")
      string(REGEX MATCH "\n\\.ds ${name} [^\n]*\n" found "${text}")
      if(NOT found)
        message(FATAL_ERROR "man/${page} lacks its '.ds ${name}' line")
      endif()
      string(REPLACE "${found}" "\n.ds ${name} ${value}\n" text "${text}")
    endforeach()
  endif()

  # Written only when the text changes, so that a reconfigure alone does not
  # recompress the page.
  set(old "")
  if(EXISTS ${copy})
    file(READ ${copy} old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${copy} "${text}")
  endif()

  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -f -k ${copy}
    # gzip gives the output the input's time; newer marks it done.
    COMMAND ${CMAKE_COMMAND} -E touch ${gz}
    DEPENDS ${copy}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${gz})
  set(${gz_var} ${gz} PARENT_SCOPE)
endfunction()

# The contestants' page, kelvra-checksum(1).
kelvra_man_page(kelvra-checksum.1 kelvra_man _kelvra_man_gz
  KD "${KELVRA_CONTEST_DEADLINE}"
  KS "${KELVRA_SERVER_URL}"
  KV "${PROJECT_VERSION}"
  KL "${KELVRA_MAX_FILE_SIZE}"
  KT "${KELVRA_HTTP_TIMEOUT}"
  KC "${KELVRA_HTTP_CONNECT_TIMEOUT}"
  KR "${KELVRA_MAX_REQUESTS}")

install(FILES ${_kelvra_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# GNUInstallDirs names the documentation directory after the CMake project
# (kelvra_checksum); the package is kelvra-checksum.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvra-checksum)

# --- Copyright file ----------------------------------------------------------
# Debian's machine-readable copyright format, made from LICENSE so that the
# licence text has one source: the notice line gives the years and the
# holder, the text below it becomes the indented License paragraph (a blank
# line written as " .").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE _kelvra_license)
if(NOT _kelvra_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE must begin with 'MIT License' and a 'Copyright (c)' line")
endif()
set(_kelvra_copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" _kelvra_license_text)
string(REPLACE "\n\n" "\n.\n" _kelvra_license_text "${_kelvra_license_text}")
string(REPLACE "\n" "\n " _kelvra_license_text "${_kelvra_license_text}")
string(CONCAT _kelvra_copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: kelvra-checksum\n"
    "\n"
    "Files: *\n"
    "Copyright: ${_kelvra_copyright_holder}\n"
    "License: Expat\n"
    " ${_kelvra_license_text}\n")
set(_kelvra_copyright_file ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(CONFIGURE OUTPUT ${_kelvra_copyright_file} CONTENT "${_kelvra_copyright}" @ONLY)
install(FILES ${_kelvra_copyright_file}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvra-checksum)

# --- Debian package ----------------------------------------------------------
set(KELVRA_PACKAGE_MAINTAINER "Kelvra organisers <kelvra@kelvra.pl>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME kelvra-checksum)
# One package per stage: the stage's deadline, as YYYYMMDD, goes into the
# version, so that packages of two stages never pass for one another and a
# later stage's package sorts as the newer one (1.0.0+stage20251121).
string(REGEX REPLACE "^(..)\\.(..)\\.(....)$" "\\3\\2\\1" _kelvra_stage_day
       "${KELVRA_CONTEST_DEADLINE}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}+stage${_kelvra_stage_day}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VENDOR "Kelvra")
set(CPACK_PACKAGE_CONTACT "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "checks a contest solution file and submits its SHA-256 checksum")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "kelvra-checksum is a console program for the contestants of one stage of\n"
    "the Kelvra contest (deadline ${KELVRA_CONTEST_DEADLINE}). It takes one solution\n"
    "file of at most ${KELVRA_MAX_FILE_SIZE} bytes, prints its SHA-256 checksum and, when the\n"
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

# --- The collector's package ---------------------------------------------------
# kelvra-collector is a second package of the same build, for the organisers:
# the server, its systemd unit and an example nginx site. Each package is a
# CPack component; the contestants' one (every install rule without a
# component, see CMAKE_INSTALL_DEFAULT_COMPONENT_NAME) keeps its name, files
# and fields. Without the collector (KELVRA_BUILD_COLLECTOR=OFF) the build
# makes the contestants' package alone.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_CHECKSUM_PACKAGE_NAME kelvra-checksum)
# CPack 3.25 puts CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of every
# component's description; each description below begins with its own
# summary line instead, and the shared summary is set to the value that
# CPack takes for none.
set(CPACK_DEBIAN_CHECKSUM_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
# Without the collector there is one component, and CPack makes the one
# package from the shared fields: the summary must stay there.
if(TARGET kelvra-collector)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
endif()

if(TARGET kelvra-collector)
  set(_kelvra_collector_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvra-collector)
  install(TARGETS kelvra-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT collector)
  # The organisers' page, kelvra-collector(8): serve's default deadline, the
  # version, and the size limit that verify applies as the contestants'
  # program does.
  kelvra_man_page(kelvra-collector.8 kelvra_collector_man _kelvra_collector_man_gz
    KD "${KELVRA_CONTEST_DEADLINE}"
    KV "${PROJECT_VERSION}"
    KL "${KELVRA_MAX_FILE_SIZE}")
  install(FILES ${_kelvra_collector_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT collector)
  # Under the prefix: /usr/lib/systemd/system in the package, which is
  # /lib/systemd/system on Debian 12's merged /usr.
  install(FILES collector/deploy/systemd/kelvra-collector.service
          DESTINATION lib/systemd/system COMPONENT collector)
  # The unit's options file, for the stage's deadline; every line commented,
  # so that as shipped the unit runs with the build's deadline. It is a
  # conffile (collector/deploy/debian/conffiles): dpkg keeps the organisers' edit
  # on upgrade and reinstallation. An absolute destination: /etc, not
  # /usr/etc, in the package.
  install(FILES collector/deploy/systemd/serve.conf DESTINATION /etc/kelvra-collector
          COMPONENT collector)
  # The directory of nginx's cache of the public log (the example site's
  # proxy_cache_path lies in it; nginx makes that part, for its workers):
  # Debian's nginx-light has no /var/cache/nginx. A purge removes it.
  install(DIRECTORY DESTINATION /var/cache/kelvra-collector COMPONENT collector)
  install(FILES collector/deploy/nginx/kelvra-collector.conf
          DESTINATION ${_kelvra_collector_doc}/examples RENAME nginx-site.conf
          COMPONENT collector)
  # The drop-in that moves the unit onto a shared PostgreSQL database.
  install(FILES collector/deploy/systemd/postgresql.conf
          DESTINATION ${_kelvra_collector_doc}/examples/kelvra-collector.service.d
          COMPONENT collector)
  # Example alert rules and a dashboard for the metrics listener.
  install(FILES collector/deploy/prometheus/kelvra-collector.rules.yml
          DESTINATION ${_kelvra_collector_doc}/examples/prometheus COMPONENT collector)
  install(FILES collector/deploy/grafana/kelvra-collector.dashboard.json
          DESTINATION ${_kelvra_collector_doc}/examples/grafana COMPONENT collector)
  # The organisers' guide is the package's README; its pictures go where its
  # links (deploy/doc/...) find them beside the installed copy.
  install(FILES collector/README.md DESTINATION ${_kelvra_collector_doc} COMPONENT collector)
  install(FILES collector/deploy/doc/status-page.png collector/deploy/doc/lookup-page.png
          DESTINATION ${_kelvra_collector_doc}/deploy/doc COMPONENT collector)
  install(FILES ${_kelvra_copyright_file} DESTINATION ${_kelvra_collector_doc}
          COMPONENT collector)

  set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME kelvra-collector)
  string(CONCAT CPACK_DEBIAN_COLLECTOR_DESCRIPTION
      "collection server for the checksums of a Kelvra stage\n"
      "kelvra-collector receives the SHA-256 checksums that the contestants'\n"
      "program kelvra-checksum posts, keeps every acknowledged one in an SQLite\n"
      "database (or a PostgreSQL one shared by several collectors), marks those\n"
      "that come after the deadline "
      "(${KELVRA_CONTEST_DEADLINE} by default) and answers with a receipt.\n"
      "Afterwards it checks solution files against what arrived (verify) and\n"
      "lists every submission as CSV (export). It runs as a systemd service\n"
      "on loopback behind nginx; an example nginx site is in the documentation.")
  # Depends is only what dpkg-shlibdeps computes: none of the contestants'
  # hand-named libcurl, nor their Recommends.
  set(CPACK_DEBIAN_COLLECTOR_PACKAGE_DEPENDS "")
  # The audit of a log over HTTPS (audit --log https://...) loads libcurl
  # when it reads a URL, so dpkg-shlibdeps cannot see it; the server never
  # loads it, hence Recommends rather than Depends.
  set(CPACK_DEBIAN_COLLECTOR_PACKAGE_RECOMMENDS "libcurl4")
  set(CPACK_DEBIAN_COLLECTOR_PACKAGE_SUGGESTS "nginx, sqlite3")
  # Enable and start the unit on installation, stop it on removal; the
  # options file is a conffile.
  set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_SOURCE_DIR}/collector/deploy/debian/conffiles
      ${CMAKE_CURRENT_SOURCE_DIR}/collector/deploy/debian/postinst
      ${CMAKE_CURRENT_SOURCE_DIR}/collector/deploy/debian/prerm
      ${CMAKE_CURRENT_SOURCE_DIR}/collector/deploy/debian/postrm)
endif()

include(CPack)

