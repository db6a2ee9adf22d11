# Fails when a source of the shell includes a header of the library that is
# not on the library's public list (drive-core/CMakeLists.txt,
# DRIVE_PUBLIC_HEADERS).
#   cmake -DLIBRARY_DIR=<drive-core/src> -DPUBLIC_HEADERS=<a;b;...>
#         -DSOURCES=<file;file;...> -DSTAMP=<file> -P check_public_headers.cmake
cmake_minimum_required(VERSION 3.20)
set(refused "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT (EXISTS "${LIBRARY_DIR}/${header}" OR EXISTS "${LIBRARY_DIR}/${header}.in"))
      continue()  # not a header of the library
    endif()
    if(NOT header IN_LIST PUBLIC_HEADERS)
      string(APPEND refused "\n  ${source}: ${header}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "the shell includes library headers that are not public:${refused}")
endif()
file(WRITE "${STAMP}" "")
