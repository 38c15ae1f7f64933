# Installs the build into a fresh prefix and builds applications against what
# was installed, and nothing of the build tree:
# - checks that the SDK's files are there;
# - Windows: the MSVC-style client against the installed oxausb.h and
#   OXAUSB.lib, run under Wine beside the installed simulated DLL;
# - every platform: a CMake project that uses find_package(OXAUSB) and
#   OXAUSB::oxausb, built with the same compiler and run (under Wine on
#   Windows, beside the simulated DLL that the package names); on Windows the
#   same project once more with clang-cl, which must get OXAUSB.lib.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWORK_DIR=... -DVERSION=... -DWINDOWS=ON|OFF
#         -DGENERATOR=... [-DMAKE_PROGRAM=...] [-DTOOLCHAIN_FILE=...] [-DCXX_COMPILER=...]
#         [-DCXX_FLAGS=...] [-DWINE_RUN=... -DWINE_PREFIX=...]
#         [-DCLANGXX=... -DLLD_LINK=... -DLLVM_DLLTOOL=... [-DCLANG_CL=...]]
#         -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})

include(${here}/install_steps.cmake)

install_fresh(${BUILD_DIR})

# ---- the installed files -------------------------------------------------------
if(WINDOWS)
  set(expected_files include/oxausb.h bin/OXAUSB.dll bin/sim/OXAUSB.dll
    lib/libOXAUSB.dll.a lib/OXAUSB.def lib/cmake/OXAUSB/OXAUSBConfig.cmake
    lib/cmake/OXAUSB/OXAUSBConfigVersion.cmake lib/cmake/OXAUSB/OXAUSBTargets.cmake)
  if(CLANGXX)
    list(APPEND expected_files lib/OXAUSB.lib)
  endif()
  file(GLOB_RECURSE package_configs ${PREFIX}/*/OXAUSBConfig.cmake)
else()
  set(expected_files include/oxausb.h)
  file(GLOB_RECURSE libraries ${PREFIX}/liboxausb.so*)
  if(libraries STREQUAL "")
    message(FATAL_ERROR "liboxausb.so was not installed")
  endif()
  file(GLOB_RECURSE package_configs ${PREFIX}/*/OXAUSBConfig.cmake)
endif()
foreach(file IN LISTS expected_files)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
list(LENGTH package_configs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one OXAUSBConfig.cmake, found: ${package_configs}")
endif()
get_filename_component(package_dir ${package_configs} DIRECTORY)
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
message(STATUS "installed: ${installed}")

# The installed DLLs are the ones that were built: the real one is not the
# simulated one.
if(WINDOWS)
  file(SHA256 ${PREFIX}/bin/OXAUSB.dll real_hash)
  file(SHA256 ${PREFIX}/bin/sim/OXAUSB.dll sim_hash)
  if(real_hash STREQUAL sim_hash)
    message(FATAL_ERROR "bin/OXAUSB.dll and bin/sim/OXAUSB.dll are the same file")
  endif()
endif()

# ---- the installed tool runs from its prefix ------------------------------------------
# On Linux it finds lib/liboxausb.so through its run path ($ORIGIN/../lib), not
# the build tree; on Windows bin/oxausb.exe sits beside the real bin/OXAUSB.dll.
if(WINDOWS)
  if(EXISTS ${PREFIX}/bin/oxausb.exe)
    run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${PREFIX}/bin/oxausb.exe --version)
    if(NOT last_output MATCHES "oxausb ${VERSION}" OR NOT last_output MATCHES "OXAUSB\\.dll.*real card")
      message(FATAL_ERROR "the installed oxausb.exe does not name the real DLL beside it:\n${last_output}")
    endif()
    message(STATUS "${last_output}")
  endif()
elseif(EXISTS ${PREFIX}/bin/oxausb)
  file(REAL_PATH ${PREFIX} real_prefix)
  run(COMMAND env -u LD_LIBRARY_PATH ${PREFIX}/bin/oxausb --version)
  if(NOT last_output MATCHES "library ${real_prefix}/[^\n]*liboxausb\\.so")
    message(FATAL_ERROR "the installed oxausb did not load the installed library:\n${last_output}")
  endif()
  message(STATUS "${last_output}")
  run(COMMAND env -u LD_LIBRARY_PATH ${PREFIX}/bin/oxausb acquire --channels 2 --samples 100
    -o ${WORK_DIR}/installed-tool.csv --quiet)
  file(STRINGS ${WORK_DIR}/installed-tool.csv lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 101)
    message(FATAL_ERROR "the installed oxausb wrote ${n} lines, not a header and 100 scans")
  endif()
endif()

# ---- the MSVC-style client against the installed SDK ------------------------------
if(WINDOWS AND CLANGXX)
  run(COMMAND ${CMAKE_COMMAND} -DCLANGXX=${CLANGXX} -DLLD_LINK=${LLD_LINK}
    -DLLVM_DLLTOOL=${LLVM_DLLTOOL} -DINCLUDE_DIR=${PREFIX}/include
    -DIMPORT_LIBRARY=${PREFIX}/lib/OXAUSB.lib -DSIM_DLL=${PREFIX}/bin/sim/OXAUSB.dll
    -DOUT_DIR=${WORK_DIR}/msvc -P ${here}/msvc_client.cmake)
  run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${WORK_DIR}/msvc/msvc_client.exe)
  message(STATUS "${last_output}")
endif()

# ---- CMake projects that find the package ------------------------------------------
# consume(<name> <configure arguments>...): configure, build and run the
# consumer project in WORK_DIR/<name>.
function(consume name)
  set(dir ${WORK_DIR}/${name})
  build_consumer(${here}/consumer ${dir} "${package_dir}" ${ARGN})
  set(consume_configure_output "${configure_output}" PARENT_SCOPE)
  if(WINDOWS)
    run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${dir}/consumer.exe WORKING_DIRECTORY ${dir})
  else()
    run(COMMAND ${dir}/consumer WORKING_DIRECTORY ${dir})
  endif()
  message(STATUS "${last_output}")
  set(consume_run_output "${last_output}" PARENT_SCOPE)
endfunction()

# With the build's own compiler.
set(own "")
if(TOOLCHAIN_FILE)
  list(APPEND own -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
elseif(CXX_COMPILER)
  list(APPEND own -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(CXX_FLAGS)
  list(APPEND own "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
endif()
consume(consumer ${own})

# MSVC-style (clang-cl, lld-link): the package hands it OXAUSB.lib.
if(WINDOWS AND CLANGXX AND CLANG_CL)
  consume(consumer-msvc -DCMAKE_TOOLCHAIN_FILE=${here}/clang-cl-toolchain.cmake
    -DCMAKE_CXX_COMPILER=${CLANG_CL} -DOXAUSB_TEST_KERNEL32_LIB=${WORK_DIR}/msvc/kernel32.lib)
  if(NOT consume_configure_output MATCHES "import library: [^\n]*/OXAUSB\\.lib")
    message(FATAL_ERROR "the package did not give the MSVC-style consumer OXAUSB.lib:\n"
      "${consume_configure_output}")
  endif()
  if(NOT consume_run_output MATCHES "all checks passed")
    message(FATAL_ERROR "the MSVC-style consumer did not run its checks")
  endif()
endif()
