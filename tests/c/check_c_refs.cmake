# A C client refers to the library by the eight plain names only, never by a
# C++ name (the header's C declarations are what the program was built with):
#
#   elf:   the executable's undefined symbols (nm -u) include Check_Card ...
#          StopAD and no _Z... name of them;
#   coff:  the object file (llvm-nm -u) refers to __imp__Check_Card ...
#          __imp__StopAD (dllimport, i386 underscore) and to no decorated name.
#
#   cmake -DNM=<nm> -DFILE=<file> -DFORMAT=elf|coff -P check_c_refs.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../wine/expected_exports.cmake)

execute_process(COMMAND ${NM} -u ${FILE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${FILE} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(refs "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*[Uw][ \t]+" "" symbol "${line}")
  string(STRIP "${symbol}" symbol)
  list(APPEND refs "${symbol}")
endforeach()

set(failures "")
foreach(entry IN LISTS OXAUSB_EXPECTED_EXPORTS)
  if(NOT entry MATCHES "^[0-9]+ ([?]([A-Za-z_][A-Za-z0-9_]*)@@.*)$")
    message(FATAL_ERROR "unexpected export entry ${entry}")
  endif()
  set(decorated ${CMAKE_MATCH_1})
  set(plain ${CMAKE_MATCH_2})
  if(FORMAT STREQUAL "elf")
    set(wanted ${plain})
    set(refused_pattern "^_Z[0-9]+${plain}")
  elseif(FORMAT STREQUAL "coff")
    set(wanted __imp__${plain})
    set(refused_pattern "[?]${plain}@@")
  else()
    message(FATAL_ERROR "FORMAT must be elf or coff")
  endif()
  if(NOT wanted IN_LIST refs)
    string(APPEND failures "  no reference to ${wanted}\n")
  endif()
  foreach(symbol IN LISTS refs)
    if(symbol MATCHES "${refused_pattern}")
      string(APPEND failures "  refers to the C++ name ${symbol}\n")
    endif()
  endforeach()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${FILE}:\n${failures}  references: ${refs}")
endif()
message(STATUS "${FILE} refers to: ${refs}")
