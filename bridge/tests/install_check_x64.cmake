# Installs the 32-bit build and then the x64 build into one fresh prefix,
# checks the x64 files, and builds tests/sdk/consumer (find_package(OXAUSB),
# OXAUSB::oxausb) with the x64 toolchain: the package must hand it the x64
# DLL. The consumer then runs under 64-bit Wine from its own folder, finding
# bin/x64 on the path, through the bridge into the installed simulated DLL.
#
#   cmake -DX86_BUILD=... -DX64_BUILD=... -DPREFIX=... -DWORK_DIR=... -DVERSION=...
#         -DGENERATOR=... [-DMAKE_PROGRAM=...] -DTOOLCHAIN_FILE=... -DOBJDUMP=...
#         -DWINE_RUN=... -DWINE_PREFIX=... -P install_check_x64.cmake
cmake_minimum_required(VERSION 3.25)
set(sdk ${CMAKE_CURRENT_LIST_DIR}/../../tests/sdk)

include(${sdk}/install_steps.cmake)

install_fresh(${X86_BUILD} ${X64_BUILD})
foreach(file bin/OXAUSB.dll bin/sim/OXAUSB.dll bin/x64/OXAUSB.dll bin/x64/oxausb-bridge.exe
    lib/x64/OXAUSB.lib lib/x64/libOXAUSB.dll.a lib/x64/OXAUSB.def
    lib/cmake/OXAUSB/OXAUSBConfig.cmake lib/cmake/OXAUSB/OXAUSBTargets.cmake
    lib/cmake/OXAUSB/OXAUSBTargets-x64.cmake)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()

set(dir ${WORK_DIR}/consumer)
build_consumer(${sdk}/consumer ${dir} ${PREFIX}/lib/cmake/OXAUSB
  -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
if(EXISTS ${dir}/OXAUSB.dll)
  message(FATAL_ERROR "the package gave the 64-bit consumer a DLL to copy beside it")
endif()
# It imports the x64 names.
run(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DFILE=${dir}/consumer.exe -DKIND=client
  -DFORMAT=pei-x86-64 -DEXPORTS_FILE=${CMAKE_CURRENT_LIST_DIR}/expected_exports_x64.cmake
  "-DALLOWED_CLIENT_IMPORTS=kernel32.dll;msvcrt.dll"
  -P ${CMAKE_CURRENT_LIST_DIR}/../../tests/wine/check_pe.cmake)
set(ENV{WINEPATH} "${PREFIX}/bin/x64")
set(ENV{OXAUSB_BRIDGE_DLL} sim)
run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${dir}/consumer.exe)
message(STATUS "${last_output}")
if(NOT last_output MATCHES "all checks passed")
  message(FATAL_ERROR "the x64 consumer did not run its checks")
endif()
