# Fails when the shell can reach a header of the library that is not on the
# library's public list (drive-core/CMakeLists.txt, DRIVE_PUBLIC_HEADERS):
# a source of the shell includes it, or a listed header does. With every
# listed header's own includes listed too, the list is closed, so whatever
# the shell reaches through it, however deep, is on it.
#   cmake -DLIBRARY_DIR=<drive-core/src> -DPUBLIC_HEADERS=<a;b;...>
#         -DSOURCES=<file;file;...> -DSTAMP=<file> -P check_public_headers.cmake
cmake_minimum_required(VERSION 3.20)

# The file of a library header, by its include name (a generated one by its
# template), or "" when the library has no such header.
function(library_header_file header out)
  set(path "")
  if(EXISTS "${LIBRARY_DIR}/${header}")
    set(path "${LIBRARY_DIR}/${header}")
  elseif(EXISTS "${LIBRARY_DIR}/${header}.in")
    set(path "${LIBRARY_DIR}/${header}.in")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Appends to `refused` each header of the library that `file` includes and
# the list lacks, as "<who>: <header>".
function(refuse_unlisted_includes file who)
  set(found "${refused}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    library_header_file("${header}" path)
    if(path AND NOT header IN_LIST PUBLIC_HEADERS)
      string(APPEND found "\n  ${who}: ${header}")
    endif()
  endforeach()
  set(refused "${found}" PARENT_SCOPE)
endfunction()

set(refused "")
foreach(source IN LISTS SOURCES)
  refuse_unlisted_includes("${source}" "${source}")
endforeach()
foreach(listed IN LISTS PUBLIC_HEADERS)
  library_header_file("${listed}" path)
  if(NOT path)
    string(APPEND refused "\n  listed, but the library has no such header: ${listed}")
    continue()
  endif()
  refuse_unlisted_includes("${path}" "${listed}")
endforeach()
if(refused)
  message(FATAL_ERROR "the shell reaches library headers that are not public:${refused}")
endif()
file(WRITE "${STAMP}" "")
