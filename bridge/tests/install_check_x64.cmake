# Installs the 32-bit build and then the x64 build into one fresh prefix,
# checks the x64 files, and builds tests/sdk/consumer (find_package(OXAUSB),
# OXAUSB::oxausb) with the x64 toolchain and, given CLANG_CL, once more with
# clang-cl for x86_64-pc-windows-msvc (lld-link): the package must hand each
# the x64 DLL, the MSVC-style one through lib/x64/OXAUSB.lib. Each consumer
# then runs under 64-bit Wine from its own folder, finding bin/x64 on the
# path, through the bridge into the installed simulated DLL.
#
#   cmake -DX86_BUILD=... -DX64_BUILD=... -DPREFIX=... -DWORK_DIR=... -DVERSION=...
#         -DGENERATOR=... [-DMAKE_PROGRAM=...] -DTOOLCHAIN_FILE=... -DOBJDUMP=...
#         -DWINE_RUN=... -DWINE_PREFIX=... [-DCLANG_CL=... -DLLVM_DLLTOOL=...]
#         -P install_check_x64.cmake
cmake_minimum_required(VERSION 3.25)
set(sdk ${CMAKE_CURRENT_LIST_DIR}/../../tests/sdk)

include(${sdk}/install_steps.cmake)

install_fresh(${X86_BUILD} ${X64_BUILD})
foreach(file bin/OXAUSB.dll bin/sim/OXAUSB.dll bin/x64/OXAUSB.dll bin/x64/oxausb-bridge.exe
    lib/x64/OXAUSB.lib lib/x64/libOXAUSB.dll.a lib/x64/OXAUSB.def
    lib/cmake/OXAUSB/OXAUSBConfig.cmake lib/cmake/OXAUSB/OXAUSBTargets.cmake
    lib/cmake/OXAUSB/OXAUSBx64Targets.cmake)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()

# consume_x64(<name> <allowed imports> <configure arguments>...): builds the
# consumer in WORK_DIR/<name>, checks that it imports the x64 names and only
# <allowed imports> besides, and runs it; configure's output is left in
# consume_configure_output.
function(consume_x64 name allowed_imports)
  set(dir ${WORK_DIR}/${name})
  build_consumer(${sdk}/consumer ${dir} ${PREFIX}/lib/cmake/OXAUSB ${ARGN})
  set(consume_configure_output "${configure_output}" PARENT_SCOPE)
  if(EXISTS ${dir}/OXAUSB.dll)
    message(FATAL_ERROR "the package gave the 64-bit consumer ${name} a DLL to copy beside it")
  endif()
  run(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DFILE=${dir}/consumer.exe -DKIND=client
    -DFORMAT=pei-x86-64 -DEXPORTS_FILE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/expected_exports_x64.cmake
    "-DALLOWED_CLIENT_IMPORTS=${allowed_imports}"
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../tests/wine/check_pe.cmake)
  set(ENV{WINEPATH} "${PREFIX}/bin/x64")
  set(ENV{OXAUSB_BRIDGE_DLL} sim)
  run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${dir}/consumer.exe WORKING_DIRECTORY ${dir})
  message(STATUS "${last_output}")
  if(NOT last_output MATCHES "all checks passed")
    message(FATAL_ERROR "the x64 consumer ${name} did not run its checks")
  endif()
endfunction()

# MinGW-w64, with the build's own toolchain.
consume_x64(consumer "kernel32.dll;msvcrt.dll" -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})

# MSVC-style (clang-cl, lld-link, no C runtime): the package hands it
# lib/x64/OXAUSB.lib, not the MinGW import library nor the 32-bit OXAUSB.lib.
if(CLANG_CL)
  include(${sdk}/msvc_build.cmake)
  set(kernel32_lib ${WORK_DIR}/kernel32-x64.lib)
  make_kernel32_lib(x86_64-pc-windows-msvc ${CMAKE_CURRENT_LIST_DIR}/kernel32-x64.def
    ${kernel32_lib})
  consume_x64(consumer-msvc kernel32.dll -DCMAKE_TOOLCHAIN_FILE=${sdk}/clang-cl-toolchain.cmake
    -DOXAUSB_CLANG_CL_TARGET=x86_64-pc-windows-msvc -DCMAKE_CXX_COMPILER=${CLANG_CL}
    -DOXAUSB_TEST_KERNEL32_LIB=${kernel32_lib})
  file(REAL_PATH ${PREFIX}/lib/x64/OXAUSB.lib expected_implib)
  if(NOT consume_configure_output MATCHES "import library: ([^\n]*)\n")
    message(FATAL_ERROR "the MSVC-style x64 consumer did not name its import library:\n"
      "${consume_configure_output}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" implib)
  if(NOT implib STREQUAL expected_implib)
    message(FATAL_ERROR "the package gave the MSVC-style x64 consumer ${CMAKE_MATCH_1}, "
      "not ${expected_implib}")
  endif()
endif()
