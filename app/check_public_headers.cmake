# Keeps the library's face a decision. The shell may include only the
# library headers on the public list (drive-core/CMakeLists.txt,
# DRIVE_PUBLIC_HEADERS), and that list is exactly what the shell's sources
# name. What those headers include in turn, however deep, is on the second
# list (DRIVE_REACHED_HEADERS), each group there with the reason the shell
# must see it. Fails when the shell names an unlisted header or no longer
# names a listed one, when a header is reached that the second list lacks
# or the second list holds one nothing reaches, and when both lists
# together grow past FACE_BOUND.
#   cmake -DLIBRARY_DIR=<drive-core/src> -DPUBLIC_HEADERS=<a;b;...>
#         -DREACHED_HEADERS=<a;b;...> -DFACE_BOUND=<n>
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

# The library headers that `file` includes, by include name.
function(library_includes file out)
  set(found "")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    library_header_file("${header}" path)
    if(path)
      list(APPEND found "${header}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(refused "")
foreach(listed IN LISTS PUBLIC_HEADERS REACHED_HEADERS)
  library_header_file("${listed}" path)
  if(NOT path)
    string(APPEND refused "\n  listed, but the library has no such header: ${listed}")
  endif()
endforeach()

# What the shell names.
set(named "")
foreach(source IN LISTS SOURCES)
  library_includes("${source}" headers)
  foreach(header IN LISTS headers)
    if(NOT header IN_LIST PUBLIC_HEADERS)
      string(APPEND refused "\n  ${source} includes ${header}, which is not public")
    endif()
    list(APPEND named "${header}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES named)
foreach(listed IN LISTS PUBLIC_HEADERS)
  if(NOT listed IN_LIST named)
    string(APPEND refused "\n  public, but no source of the shell includes it: ${listed}")
  endif()
endforeach()

# What those headers reach, with the first header that includes each.
set(seen "${named}")
set(pending "${named}")
set(reached "")
while(pending)
  list(POP_FRONT pending header)
  library_header_file("${header}" path)
  if(NOT path)
    continue()
  endif()
  library_includes("${path}" headers)
  foreach(next IN LISTS headers)
    if(NOT next IN_LIST seen)
      list(APPEND seen "${next}")
      list(APPEND pending "${next}")
      list(APPEND reached "${next}")
      if(NOT next IN_LIST REACHED_HEADERS)
        string(APPEND refused "\n  ${header} includes ${next}, which is not listed among the reached headers")
      endif()
    endif()
  endforeach()
endwhile()
foreach(listed IN LISTS REACHED_HEADERS)
  if(NOT listed IN_LIST reached)
    string(APPEND refused "\n  listed as reached, but no public header leads to it: ${listed}")
  endif()
endforeach()

list(LENGTH PUBLIC_HEADERS public_count)
list(LENGTH REACHED_HEADERS reached_count)
math(EXPR face "${public_count} + ${reached_count}")
if(face GREATER FACE_BOUND)
  string(APPEND refused "\n  the face has ${face} headers (${public_count} named, ${reached_count} reached), "
         "more than the ${FACE_BOUND} decided in drive-core/CMakeLists.txt")
endif()

if(refused)
  message(FATAL_ERROR "the shell's view of the library differs from its lists:${refused}")
endif()
file(WRITE "${STAMP}" "")
