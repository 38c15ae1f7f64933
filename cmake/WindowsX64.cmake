# The x64 OXAUSB.dll (preset mingw-x64): the eight functions under their x64
# decorated names (bridge/client/oxausb-x64.def), each forwarded to the 32-bit
# OXAUSB.dll through oxausb-bridge.exe, which the 32-bit build makes.
#
#   <build>/x64/OXAUSB.dll          the DLL; <build>/x64/libOXAUSB.dll.a (MinGW)
#   <build>/x64/OXAUSB.lib          MSVC import library (llvm-dlltool); both also bind
#                                   the plain C names (cmake/CNameAliases.cmake)
#   <build>/stage/bin/...           the SDK's bin layout, for the tests: the
#                                   32-bit DLLs of OXAUSB_X86_BUILD_DIR, and in
#                                   x64/ this DLL beside that build's bridge
enable_language(RC)

set(OXAUSB_X86_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/mingw CACHE PATH
  "The 32-bit Windows build (preset mingw): its bridge and its DLLs are used and installed")

set(OXAUSB_X64_DEF_FILE ${PROJECT_SOURCE_DIR}/bridge/client/oxausb-x64.def)
set(OXAUSB_X64_MSVC_DEF_FILE ${CMAKE_BINARY_DIR}/bridge/oxausb-x64-msvc.def)
set(OXAUSB_X64_MINGW_DEF_FILE ${CMAKE_BINARY_DIR}/bridge/oxausb-x64-mingw.def)
set(OXAUSB_X64_DESCRIPTION "OXAUSB USB A/D card interface library (x64, through oxausb-bridge.exe)")

# ---- the export lists ------------------------------------------------------------
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OXAUSB_X64_DEF_FILE})
file(STRINGS ${OXAUSB_X64_DEF_FILE} _lines REGEX "^[ \t]*[?]")
set(_msvc "LIBRARY OXAUSB.dll\nEXPORTS\n")
set(_mingw "LIBRARY OXAUSB.dll\nEXPORTS\n")
set(_c_names "")
set(_decorated_names "")
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^[ \t]*([?][^ \t=]+)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]*$")
    message(FATAL_ERROR "${OXAUSB_X64_DEF_FILE}: expected '<decorated> = <g++ name> @<ordinal>': ${_line}")
  endif()
  set(_decorated ${CMAKE_MATCH_1})
  set(_gnu_name ${CMAKE_MATCH_2})
  set(_ordinal ${CMAKE_MATCH_3})
  string(APPEND _msvc "  ${_decorated} @${_ordinal}\n")
  string(APPEND _mingw "  ${_gnu_name} @${_ordinal} == ${_decorated}\n")
  # C programs: the plain name (?<name>@@...) bound to the same export.
  if(NOT _decorated MATCHES "^[?]([A-Za-z_][A-Za-z0-9_]*)@@")
    message(FATAL_ERROR "${OXAUSB_X64_DEF_FILE}: no plain name in ${_decorated}")
  endif()
  string(APPEND _mingw "  ${CMAKE_MATCH_1} @${_ordinal} == ${_decorated}\n")
  list(APPEND _c_names ${CMAKE_MATCH_1})
  list(APPEND _decorated_names ${_decorated})
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
oxausb_write_if_changed(${OXAUSB_X64_MSVC_DEF_FILE} "${_msvc}")
oxausb_write_if_changed(${OXAUSB_X64_MINGW_DEF_FILE} "${_mingw}")

find_program(OXAUSB_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool llvm-dlltool-15
  llvm-dlltool-16 llvm-dlltool-17 llvm-dlltool-18 llvm-dlltool-19 REQUIRED)
find_program(OXAUSB_LLVM_MC NAMES llvm-mc-14 llvm-mc llvm-mc-15 llvm-mc-16 llvm-mc-17
  llvm-mc-18 llvm-mc-19 REQUIRED)
find_program(OXAUSB_LLVM_LIB NAMES llvm-lib-14 llvm-lib llvm-lib-15 llvm-lib-16 llvm-lib-17
  llvm-lib-18 llvm-lib-19 REQUIRED)

# ---- the DLL -----------------------------------------------------------------------
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(PROJECT_VERSION_PATCH 0)
endif()
set(OXAUSB_RC_VERSION_COMMAS
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(OXAUSB_RC_DESCRIPTION "${OXAUSB_X64_DESCRIPTION}")
set(OXAUSB_RC_PRODUCT_NAME "OXAUSB")
set(OXAUSB_RC_INTERNAL_NAME "OXAUSB-x64")
set(OXAUSB_RC_COMMENTS "Forwards each call to the 32-bit OXAUSB.dll in oxausb-bridge.exe.")
set(OXAUSB_RC_FILEFLAGS "0x0L")
set(OXAUSB_RC_EXTRA_VALUES "")
set(_rc ${CMAKE_BINARY_DIR}/bridge/version.rc)
configure_file(${PROJECT_SOURCE_DIR}/api/version.rc.in ${_rc} @ONLY)

add_library(oxausb_bridge_protocol STATIC ${PROJECT_SOURCE_DIR}/bridge/protocol.cpp)
target_include_directories(oxausb_bridge_protocol PUBLIC ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(oxausb_bridge_protocol PUBLIC OXAUSB_BUILDING_LIBRARY)

add_library(oxausb_x64 SHARED
  ${PROJECT_SOURCE_DIR}/bridge/client/exports.cpp
  ${PROJECT_SOURCE_DIR}/bridge/client/bridge_link.cpp
  ${PROJECT_SOURCE_DIR}/bridge/client/dllmain.cpp
  ${OXAUSB_X64_DEF_FILE} ${_rc})
target_link_libraries(oxausb_x64 PRIVATE oxausb_bridge_protocol bcrypt)
target_link_options(oxausb_x64 PRIVATE -Wl,--exclude-all-symbols)
target_include_directories(oxausb_x64 INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(oxausb_x64 PROPERTIES
  OUTPUT_NAME OXAUSB PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/x64
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/x64
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS "${OXAUSB_X64_DEF_FILE};${OXAUSB_X64_MINGW_DEF_FILE}")
add_custom_command(TARGET oxausb_x64 POST_BUILD
  COMMAND ${OXAUSB_MINGW_DLLTOOL} -d ${OXAUSB_X64_MINGW_DEF_FILE} -D OXAUSB.dll
    -l $<TARGET_LINKER_FILE:oxausb_x64>
  COMMENT "MinGW import library for the x64 OXAUSB.dll"
  VERBATIM)

set(OXAUSB_X64_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/x64/OXAUSB.lib)
set(_decorated_lib ${CMAKE_BINARY_DIR}/bridge/OXAUSB-x64-decorated.lib)
include(${CMAKE_CURRENT_LIST_DIR}/CNameAliases.cmake)
oxausb_c_name_alias_objects(_alias_objects MACHINE x64 DIR ${CMAKE_BINARY_DIR}/bridge/c-names
  DEPENDS ${OXAUSB_X64_DEF_FILE} NAMES ${_c_names} DECORATED ${_decorated_names})
add_custom_command(OUTPUT ${OXAUSB_X64_MSVC_IMPORT_LIBRARY}
  COMMAND ${OXAUSB_LLVM_DLLTOOL} -m i386:x86-64 -d ${OXAUSB_X64_MSVC_DEF_FILE}
    -l ${_decorated_lib} -D OXAUSB.dll
  COMMAND ${OXAUSB_LLVM_LIB} /nologo /machine:x64 /out:${OXAUSB_X64_MSVC_IMPORT_LIBRARY}
    ${_decorated_lib} ${_alias_objects}
  DEPENDS ${OXAUSB_X64_MSVC_DEF_FILE} ${OXAUSB_X64_DEF_FILE} ${_alias_objects}
  COMMENT "MSVC import library x64/OXAUSB.lib (decorated names and the plain C names)"
  VERBATIM)
add_custom_target(oxausb_x64_msvc_import_library ALL DEPENDS ${OXAUSB_X64_MSVC_IMPORT_LIBRARY})

# ---- the SDK's bin layout for the tests --------------------------------------------
set(OXAUSB_X64_STAGE ${CMAKE_BINARY_DIR}/stage/bin)
set(OXAUSB_X64_BRIDGE_EXE ${OXAUSB_X86_BUILD_DIR}/x64/oxausb-bridge.exe)
add_custom_target(oxausb_x64_stage ALL
  COMMAND ${CMAKE_COMMAND} -DX86_BUILD=${OXAUSB_X86_BUILD_DIR} -DX64_DLL=$<TARGET_FILE:oxausb_x64>
    -DSTAGE=${OXAUSB_X64_STAGE} -P ${PROJECT_SOURCE_DIR}/bridge/tests/stage.cmake
  DEPENDS oxausb_x64
  COMMENT "bin layout: 32-bit DLLs, x64/OXAUSB.dll and x64/oxausb-bridge.exe"
  VERBATIM)

# ---- install: bin/x64 and lib/x64 ----------------------------------------------------
include(GNUInstallDirs)
# The package's x64 targets: OXAUSB::oxausb in a 64-bit consumer (the
# 32-bit build installs OXAUSBConfig.cmake, which picks the file by the
# consumer's pointer size).
set_target_properties(oxausb_x64 PROPERTIES EXPORT_NAME oxausb)
install(TARGETS oxausb_x64 EXPORT OXAUSBTargetsX64
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/x64
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/x64
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(OXAUSB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OXAUSB CACHE STRING
  "Where the CMake package of OXAUSB is installed, relative to the prefix")
install(EXPORT OXAUSBTargetsX64 NAMESPACE OXAUSB:: FILE OXAUSBx64Targets.cmake
  DESTINATION ${OXAUSB_INSTALL_CMAKEDIR})
install(FILES ${OXAUSB_X64_BRIDGE_EXE} DESTINATION ${CMAKE_INSTALL_BINDIR}/x64)
install(FILES ${OXAUSB_X64_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR}/x64)
install(FILES ${OXAUSB_X64_MSVC_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/x64 RENAME OXAUSB.def)
install(FILES ${PROJECT_SOURCE_DIR}/include/oxausb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The other side of the bridge benchmark (bench/bridge_bench.sh): GetData
# through the bridge.
add_executable(bridge_getdata_bench ${PROJECT_SOURCE_DIR}/bench/bridge_getdata_bench.cpp)
set_target_properties(bridge_getdata_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_executable(bridge_cpu_bench ${PROJECT_SOURCE_DIR}/bench/bridge_cpu_bench.cpp)
set_target_properties(bridge_cpu_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

if(OXAUSB_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/bridge/tests ${CMAKE_BINARY_DIR}/bridge/tests)
endif()
