# Writes a C++ header that holds the bytes of some files, each as a
# std::string_view constant, so that a program serves them from memory
# without reading anything at run time. Run in script mode:
#
#   cmake -DOUTPUT=<header> -DNAMESPACE=<ns> -DFILES=<name>=<path>|... -P EmbedFiles.cmake
#
# The bytes are written as a char array of hex values: any byte, a NUL or
# the end of a raw string's delimiter too, comes through as it is.
if(NOT OUTPUT OR NOT NAMESPACE OR NOT FILES)
  message(FATAL_ERROR "EmbedFiles.cmake needs OUTPUT, NAMESPACE and FILES")
endif()

set(text "// Made by cmake/EmbedFiles.cmake at build time from the files named below: edit those.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(pair IN LISTS FILES)
  if(pair STREQUAL "")
    continue()
  endif()
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(file "${path}" NAME)
  string(APPEND text "\n// ${file}, ${size} bytes.\n")
  if(size EQUAL 0)
    string(APPEND text "inline constexpr std::string_view ${name}{};\n")
  else()
    string(APPEND text "inline constexpr char ${name}Bytes[] = {\n    ${bytes}};\n")
    string(APPEND text "inline constexpr std::string_view ${name}{${name}Bytes, sizeof ${name}Bytes};\n")
  endif()
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")

# Written only when it changes, so that nothing is rebuilt for nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
