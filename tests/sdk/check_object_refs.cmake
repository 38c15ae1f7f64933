# The MSVC-style client's object file refers to the library through exactly
# the eight decorated names, as __imp_ symbols (the header declares them
# dllimport), and to nothing but those and the kernel32 functions of
# kernel32.def.
#
#   cmake -DLLVM_NM=<llvm-nm> -DOBJECT=<msvc_client.obj> -P check_object_refs.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../wine/expected_exports.cmake)

execute_process(COMMAND ${LLVM_NM} -u ${OBJECT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LLVM_NM} -u ${OBJECT} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(library_refs "")
set(other_refs "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*U[ \t]+" "" symbol "${line}")
  string(STRIP "${symbol}" symbol)
  if(symbol MATCHES "^__imp_[?]")
    list(APPEND library_refs "${symbol}")
  else()
    list(APPEND other_refs "${symbol}")
  endif()
endforeach()

set(expected "")
foreach(entry IN LISTS OXAUSB_EXPECTED_EXPORTS)
  string(REGEX REPLACE "^[0-9]+ " "__imp_" symbol "${entry}")
  list(APPEND expected "${symbol}")
endforeach()
list(SORT expected)
list(SORT library_refs)

# kernel32: __imp__<name>@<bytes> for each function of kernel32.def.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/kernel32.def k32 REGEX "^[ \t]+[A-Za-z]+@[0-9]+")
set(allowed "")
foreach(entry IN LISTS k32)
  string(STRIP "${entry}" entry)
  list(APPEND allowed "__imp__${entry}")
endforeach()

set(failures "")
if(NOT library_refs STREQUAL expected)
  string(APPEND failures "  library references differ\n    found:    ${library_refs}\n    expected: ${expected}\n")
endif()
foreach(symbol IN LISTS other_refs)
  if(NOT symbol IN_LIST allowed)
    string(APPEND failures "  unexpected reference ${symbol}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${OBJECT}:\n${failures}")
endif()
message(STATUS "references of ${OBJECT}:")
foreach(symbol IN LISTS library_refs other_refs)
  message(STATUS "  ${symbol}")
endforeach()
