# Reads the export and import tables of a PE file with objdump -p and checks
# them.
#
#   cmake -DOBJDUMP=<objdump> -DFILE=<pe file> -DKIND=<kind> -P check_pe.cmake
#
# KIND real:   OXAUSB.dll over the Win32 backend: exactly the eight exports at
#              ordinals 1 to 8; imports only from the allowed system DLLs, and
#              the SDK functions of the backend among them.
# KIND sim:    OXAUSB.dll over the simulator: the same exports; allowed imports,
#              and neither SetupAPI nor DeviceIoControl (it drives no device).
# KIND client: a program linked against an OXAUSB import library: it imports
#              from OXAUSB.dll by the eight decorated names, and from no DLL
#              other than OXAUSB.dll and ALLOWED_CLIENT_IMPORTS (a ;-list).
#
# Another DLL with the same rules (the x64 OXAUSB.dll): -DEXPORTS_FILE=<file
# setting OXAUSB_EXPECTED_EXPORTS and OXAUSB_ALLOWED_IMPORTS> -DFORMAT=pei-x86-64.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED EXPORTS_FILE)
  set(EXPORTS_FILE ${CMAKE_CURRENT_LIST_DIR}/expected_exports.cmake)
endif()
if(NOT DEFINED FORMAT)
  set(FORMAT pei-i386)
endif()
include(${EXPORTS_FILE})

foreach(var OBJDUMP FILE KIND)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed: ${err}")
endif()
if(NOT dump MATCHES "file format ${FORMAT}\n")
  message(FATAL_ERROR "${FILE} is not a ${FORMAT} file")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# One list element per line (objdump prints no ";").
string(REGEX MATCHALL "[^\n]*\n" lines "${dump}\n")

# ---- walk the dump ---------------------------------------------------------------
set(section "")
set(ordinal_base "")
set(address_ordinals "")   # ordinals with an entry in the export address table
set(named_exports "")      # "<ordinal> <name>"
set(imported_dlls "")      # lower case
set(current_dll "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\n$" "" line "${line}")
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(ordinal_base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section eat)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" current_dll)
    string(STRIP "${current_dll}" current_dll)
    list(APPEND imported_dlls ${current_dll})
    set(section imports)
    set(imports_${current_dll} "")
  elseif(line STREQUAL "")
    if(NOT section STREQUAL "imports")
      set(section "")
    endif()
  elseif(section STREQUAL "eat" AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] \\+base\\[ *([0-9]+)\\]")
    list(APPEND address_ordinals ${CMAKE_MATCH_2})
  elseif(section STREQUAL "names" AND line MATCHES
         "^[ \t]*\\[ *([0-9]+)\\] (\\+base\\[ *([0-9]+)\\] +[0-9a-fA-F]+ +)?(.+)$")
    # binutils up to 2.40: "[index] name", the index counting from the base;
    # later: "[index] +base[ordinal] hint name".
    if("${CMAKE_MATCH_3}" STREQUAL "")
      math(EXPR ordinal "${CMAKE_MATCH_1} + ${ordinal_base}")
    else()
      set(ordinal ${CMAKE_MATCH_3})
    endif()
    list(APPEND named_exports "${ordinal} ${CMAKE_MATCH_4}")
  elseif(section STREQUAL "imports" AND line MATCHES "^\t[0-9a-fA-F]+\t *[0-9]+ +([^ \t].*)$")
    string(STRIP "${CMAKE_MATCH_1}" name)
    list(APPEND imports_${current_dll} "${name}")
  elseif(section STREQUAL "imports" AND NOT line MATCHES "^[ \t]")
    set(section "")
  endif()
endforeach()

# ---- exports --------------------------------------------------------------------
if(KIND STREQUAL "real" OR KIND STREQUAL "sim")
  set(expected_ordinals "")
  foreach(entry IN LISTS OXAUSB_EXPECTED_EXPORTS)
    string(REGEX MATCH "^[0-9]+" ordinal "${entry}")
    list(APPEND expected_ordinals ${ordinal})
  endforeach()
  set(sorted_expected ${OXAUSB_EXPECTED_EXPORTS})
  list(SORT sorted_expected)
  set(sorted_found ${named_exports})
  list(SORT sorted_found)
  if(NOT sorted_found STREQUAL sorted_expected)
    fail("named exports differ\n    found:    ${sorted_found}\n    expected: ${sorted_expected}")
  endif()
  if(NOT address_ordinals STREQUAL expected_ordinals)
    fail("export address table holds ordinals '${address_ordinals}', expected '${expected_ordinals}'")
  endif()
  message(STATUS "exports of ${FILE}:")
  foreach(entry IN LISTS named_exports)
    message(STATUS "  ${entry}")
  endforeach()
elseif(NOT named_exports STREQUAL "" AND KIND STREQUAL "client")
  fail("the client exports '${named_exports}'")
endif()

# ---- imports --------------------------------------------------------------------
message(STATUS "imports of ${FILE}: ${imported_dlls}")
if(KIND STREQUAL "real" OR KIND STREQUAL "sim")
  foreach(dll IN LISTS imported_dlls)
    if(NOT dll IN_LIST OXAUSB_ALLOWED_IMPORTS)
      fail("imports from ${dll}: only ${OXAUSB_ALLOWED_IMPORTS} are allowed")
    endif()
  endforeach()
endif()

# Every function named in `functions` is imported from `dll`.
macro(require_imports dll)
  foreach(function ${ARGN})
    if(NOT "${function}" IN_LIST imports_${dll})
      fail("${function} is not imported from ${dll}")
    endif()
  endforeach()
endmacro()

if(KIND STREQUAL "real")
  # The Win32 backend reaches every function of the platform seam in the SDK.
  require_imports(setupapi.dll SetupDiGetClassDevsA SetupDiEnumDeviceInterfaces
    SetupDiGetDeviceInterfaceDetailA SetupDiDestroyDeviceInfoList)
  require_imports(kernel32.dll CreateFileA CloseHandle ReadFile WriteFile DeviceIoControl
    GetLastError CreateEventA SetEvent WaitForSingleObject CreateThread
    SetThreadPriority ExitThread Sleep)
  require_imports(user32.dll MessageBoxA)
  # Looked up at run time: a system without it loses only the cancel.
  if("CancelSynchronousIo" IN_LIST imports_kernel32.dll)
    fail("CancelSynchronousIo is imported instead of looked up at run time")
  endif()
elseif(KIND STREQUAL "sim")
  if("setupapi.dll" IN_LIST imported_dlls)
    fail("the simulated DLL imports SetupAPI")
  endif()
  if("DeviceIoControl" IN_LIST imports_kernel32.dll)
    fail("the simulated DLL imports DeviceIoControl")
  endif()
elseif(KIND STREQUAL "client")
  set(expected_names "")
  foreach(entry IN LISTS OXAUSB_EXPECTED_EXPORTS)
    string(REGEX REPLACE "^[0-9]+ " "" name "${entry}")
    list(APPEND expected_names "${name}")
  endforeach()
  list(SORT expected_names)
  if(NOT "oxausb.dll" IN_LIST imported_dlls)
    fail("nothing is imported from OXAUSB.dll")
  endif()
  set(found_names ${imports_oxausb.dll})
  list(SORT found_names)
  if(NOT found_names STREQUAL expected_names)
    fail("imports from OXAUSB.dll differ\n    found:    ${found_names}\n    expected: ${expected_names}")
  endif()
  set(allowed oxausb.dll)
  foreach(dll IN LISTS ALLOWED_CLIENT_IMPORTS)
    string(TOLOWER "${dll}" dll)
    list(APPEND allowed ${dll})
  endforeach()
  foreach(dll IN LISTS imported_dlls)
    if(NOT dll IN_LIST allowed)
      fail("imports from ${dll}: only ${allowed} are expected")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "KIND must be real, sim or client")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${FILE}:\n${failures}")
endif()
message(STATUS "${FILE}: ${KIND} checks passed")
