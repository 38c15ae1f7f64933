# OXAUSB.dll for 32-bit Windows, in two variants with the same file name, the
# same export table and the same core; only the platform backend differs:
#
#   target      file                          backend
#   oxausb      <build>/OXAUSB.dll            oxausb_platform_win32 (the real card)
#   oxausb_sim  <build>/sim/OXAUSB.dll        oxausb_platform_sim (no hardware)
#
# Exports come from api/oxausb.def only (MSVC-decorated names at ordinals 1 to
# 8). From it this file derives
#   <build>/api/oxausb-msvc.def   decorated names and ordinals only; installed as
#                                 lib/OXAUSB.def and fed to llvm-dlltool for
#   <build>/OXAUSB.lib            the MSVC import library, for C++ and C: the
#                                 decorated imports, and for each function an
#                                 object <build>/api/c-names/<name>.obj whose
#                                 weak aliases bind the plain C name (_Check_Card,
#                                 __imp__Check_Card) to them;
#   <build>/api/oxausb-mingw.def  for libOXAUSB.dll.a, the MinGW import
#                                 library, which binds g++'s names and the
#                                 plain C names of the eight functions to the
#                                 decorated imports.
# The plain names live in the import libraries only: the DLL exports the
# decorated names and nothing else, and a C program's import table names them.
# It also sets the Wine runner that the tests use (OXAUSB_WINE_RUN).
enable_language(RC)

set(OXAUSB_DEF_FILE ${PROJECT_SOURCE_DIR}/api/oxausb.def)
set(OXAUSB_MSVC_DEF_FILE ${CMAKE_BINARY_DIR}/api/oxausb-msvc.def)
set(OXAUSB_MINGW_DEF_FILE ${CMAKE_BINARY_DIR}/api/oxausb-mingw.def)

set(OXAUSB_REAL_DESCRIPTION "OXAUSB USB A/D card interface library")
set(OXAUSB_REAL_PRODUCT_NAME "OXAUSB")
set(OXAUSB_SIM_DESCRIPTION "OXAUSB simulated card (no hardware) — not for use with a real card")
set(OXAUSB_SIM_PRODUCT_NAME "OXAUSB simulated card (no hardware)")

# ---- the export list ---------------------------------------------------------

set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OXAUSB_DEF_FILE})
file(STRINGS ${OXAUSB_DEF_FILE} _oxausb_def_lines REGEX "^[ \t]*[?]")
set(_oxausb_msvc_def "LIBRARY OXAUSB.dll\nEXPORTS\n")
set(_oxausb_mingw_def "LIBRARY OXAUSB.dll\nEXPORTS\n")
set(OXAUSB_C_NAMES "")
foreach(_line IN LISTS _oxausb_def_lines)
  if(NOT _line MATCHES "^[ \t]*([?][^ \t=]+)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]*$")
    message(FATAL_ERROR "api/oxausb.def: expected '<decorated> = <g++ name> @<ordinal>': ${_line}")
  endif()
  set(_decorated ${CMAKE_MATCH_1})
  set(_gnu_name ${CMAKE_MATCH_2})
  set(_ordinal ${CMAKE_MATCH_3})
  # The plain name: ?<name>@@... for a function at global scope.
  if(NOT _decorated MATCHES "^[?]([A-Za-z_][A-Za-z0-9_]*)@@")
    message(FATAL_ERROR "api/oxausb.def: no plain name in ${_decorated}")
  endif()
  list(APPEND OXAUSB_C_NAMES ${CMAKE_MATCH_1})
  set(_oxausb_decorated_${CMAKE_MATCH_1} ${_decorated})
  string(APPEND _oxausb_msvc_def "  ${_decorated} @${_ordinal}\n")
  # GNU dlltool: <symbol> @<ordinal> == <name in the DLL's export table>
  string(APPEND _oxausb_mingw_def "  ${_gnu_name} @${_ordinal} == ${_decorated}\n")
  string(APPEND _oxausb_mingw_def "  ${CMAKE_MATCH_1} @${_ordinal} == ${_decorated}\n")
endforeach()
if(_oxausb_def_lines STREQUAL "")
  message(FATAL_ERROR "api/oxausb.def lists no export")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
oxausb_write_if_changed(${OXAUSB_MSVC_DEF_FILE} "${_oxausb_msvc_def}")
oxausb_write_if_changed(${OXAUSB_MINGW_DEF_FILE} "${_oxausb_mingw_def}")

# ---- tools -------------------------------------------------------------------

if(NOT OXAUSB_MINGW_DLLTOOL)
  string(REGEX REPLACE "g\\+\\+(-posix|-win32)?(\\.exe)?$" "dlltool" _oxausb_guess
    "${CMAKE_CXX_COMPILER}")
  find_program(OXAUSB_MINGW_DLLTOOL NAMES ${_oxausb_guess} dlltool REQUIRED)
endif()
if(NOT OXAUSB_MINGW_OBJDUMP)
  string(REGEX REPLACE "g\\+\\+(-posix|-win32)?(\\.exe)?$" "objdump" _oxausb_guess
    "${CMAKE_CXX_COMPILER}")
  find_program(OXAUSB_MINGW_OBJDUMP NAMES ${_oxausb_guess} objdump REQUIRED)
endif()

option(OXAUSB_MSVC_IMPORT_LIBRARY "Make OXAUSB.lib, the MSVC import library (llvm-dlltool)" ON)
if(OXAUSB_MSVC_IMPORT_LIBRARY)
  find_program(OXAUSB_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool llvm-dlltool-15
    llvm-dlltool-16 llvm-dlltool-17 llvm-dlltool-18 llvm-dlltool-19)
  if(NOT OXAUSB_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: run scripts/install-windows-deps.sh, or "
      "configure with -DOXAUSB_MSVC_IMPORT_LIBRARY=OFF")
  endif()
  # The C names' alias objects: assembled by llvm-mc, added by llvm-lib.
  find_program(OXAUSB_LLVM_MC NAMES llvm-mc-14 llvm-mc llvm-mc-15 llvm-mc-16 llvm-mc-17
    llvm-mc-18 llvm-mc-19)
  find_program(OXAUSB_LLVM_LIB NAMES llvm-lib-14 llvm-lib llvm-lib-15 llvm-lib-16 llvm-lib-17
    llvm-lib-18 llvm-lib-19)
  if(NOT OXAUSB_LLVM_MC OR NOT OXAUSB_LLVM_LIB)
    message(FATAL_ERROR "llvm-mc or llvm-lib not found: run scripts/install-windows-deps.sh, or "
      "configure with -DOXAUSB_MSVC_IMPORT_LIBRARY=OFF")
  endif()
endif()

# ---- the two DLLs --------------------------------------------------------------

if(PROJECT_VERSION_PATCH STREQUAL "")
  set(PROJECT_VERSION_PATCH 0)
endif()
if(PROJECT_VERSION_MINOR STREQUAL "")
  set(PROJECT_VERSION_MINOR 0)
endif()
set(OXAUSB_RC_VERSION_COMMAS
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")

# oxausb_add_windows_dll(<target> BACKEND <lib> OUTPUT_DIR <dir> DESCRIPTION <text>
#   PRODUCT_NAME <text> INTERNAL_NAME <text> COMMENTS <text> [SIMULATED])
function(oxausb_add_windows_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIMULATED"
    "BACKEND;OUTPUT_DIR;DESCRIPTION;PRODUCT_NAME;INTERNAL_NAME;COMMENTS" "")
  set(OXAUSB_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(OXAUSB_RC_PRODUCT_NAME "${arg_PRODUCT_NAME}")
  set(OXAUSB_RC_INTERNAL_NAME "${arg_INTERNAL_NAME}")
  set(OXAUSB_RC_COMMENTS "${arg_COMMENTS}")
  if(arg_SIMULATED)
    set(OXAUSB_RC_FILEFLAGS "VS_FF_SPECIALBUILD")
    set(OXAUSB_RC_EXTRA_VALUES
      "      VALUE \"SpecialBuild\", \"simulated card: no hardware is driven\"\n")
  else()
    set(OXAUSB_RC_FILEFLAGS "0x0L")
    set(OXAUSB_RC_EXTRA_VALUES "")
  endif()
  set(rc ${CMAKE_BINARY_DIR}/api/${target}/version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/api/version.rc.in ${rc} @ONLY)

  add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/api/dllmain.cpp ${OXAUSB_DEF_FILE} ${rc})
  # The core first: it calls into the backend, which the linker then resolves.
  target_link_libraries(${target} PRIVATE oxausb_core ${arg_BACKEND})
  # The .def file is the whole export list; nothing is exported automatically.
  target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME OXAUSB
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${OXAUSB_DEF_FILE};${OXAUSB_MINGW_DEF_FILE}")
  # The linker's own import library names the decorated symbols, which g++
  # never references; replace it with one that binds g++'s names to them.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OXAUSB_MINGW_DLLTOOL} -d ${OXAUSB_MINGW_DEF_FILE} -D OXAUSB.dll
      -l $<TARGET_LINKER_FILE:${target}>
    COMMENT "MinGW import library for ${target}"
    VERBATIM)
endfunction()

oxausb_add_windows_dll(oxausb
  BACKEND oxausb_platform_win32
  OUTPUT_DIR ${CMAKE_BINARY_DIR}
  DESCRIPTION "${OXAUSB_REAL_DESCRIPTION}"
  PRODUCT_NAME "${OXAUSB_REAL_PRODUCT_NAME}"
  INTERNAL_NAME "OXAUSB"
  COMMENTS "Drives the USB A/D acquisition card through its kernel-mode driver.")

oxausb_add_windows_dll(oxausb_sim SIMULATED
  BACKEND oxausb_platform_sim
  OUTPUT_DIR ${CMAKE_BINARY_DIR}/sim
  DESCRIPTION "${OXAUSB_SIM_DESCRIPTION}"
  PRODUCT_NAME "${OXAUSB_SIM_PRODUCT_NAME}"
  INTERNAL_NAME "OXAUSB-sim"
  COMMENTS "Simulates the card, its driver and its firmware in-process; for development and tests only. Not for use with a real card.")

if(OXAUSB_MSVC_IMPORT_LIBRARY)
  set(OXAUSB_MSVC_IMPORT_LIBRARY_FILE ${CMAKE_BINARY_DIR}/OXAUSB.lib)
  set(_oxausb_decorated_lib ${CMAKE_BINARY_DIR}/api/OXAUSB-decorated.lib)
  # The plain C names: an object per function (cmake/CNameAliases.cmake).
  include(${CMAKE_CURRENT_LIST_DIR}/CNameAliases.cmake)
  set(_oxausb_decorated_names "")
  foreach(_plain IN LISTS OXAUSB_C_NAMES)
    list(APPEND _oxausb_decorated_names ${_oxausb_decorated_${_plain}})
  endforeach()
  oxausb_c_name_alias_objects(_oxausb_alias_objects MACHINE x86
    DIR ${CMAKE_BINARY_DIR}/api/c-names DEPENDS ${OXAUSB_DEF_FILE}
    NAMES ${OXAUSB_C_NAMES} DECORATED ${_oxausb_decorated_names})
  add_custom_command(OUTPUT ${OXAUSB_MSVC_IMPORT_LIBRARY_FILE}
    COMMAND ${OXAUSB_LLVM_DLLTOOL} -m i386 -d ${OXAUSB_MSVC_DEF_FILE}
      -l ${_oxausb_decorated_lib} -D OXAUSB.dll
    COMMAND ${OXAUSB_LLVM_LIB} /nologo /machine:x86 /out:${OXAUSB_MSVC_IMPORT_LIBRARY_FILE}
      ${_oxausb_decorated_lib} ${_oxausb_alias_objects}
    DEPENDS ${OXAUSB_MSVC_DEF_FILE} ${OXAUSB_DEF_FILE} ${_oxausb_alias_objects}
    COMMENT "MSVC import library OXAUSB.lib (decorated names and the plain C names)"
    VERBATIM)
  add_custom_target(oxausb_msvc_import_library ALL DEPENDS ${OXAUSB_MSVC_IMPORT_LIBRARY_FILE})
endif()

# ---- running Windows programs ----------------------------------------------------

# Tests run their programs with this runner, in a throwaway 32-bit Wine prefix
# of the build's own (made on first use).
set(OXAUSB_WINE_RUN ${PROJECT_SOURCE_DIR}/tests/wine/wine-run.sh)
set(OXAUSB_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
  "Wine prefix for the tests (32-bit; made on first use)")
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OXAUSB_WINE_RUN} ${OXAUSB_WINE_PREFIX})
endif()
