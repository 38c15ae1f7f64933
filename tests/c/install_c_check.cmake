# Installs the build into a fresh prefix and builds the C consumer project
# against it (find_package(OXAUSB), OXAUSB::oxausb), then runs it over the
# simulated card: with the build's C compiler (Linux gcc, or MinGW gcc under
# Wine) and, on Windows with CLANG_CL, MSVC-style, which must get OXAUSB.lib.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWORK_DIR=... -DVERSION=... -DGENERATOR=...
#         [-DMAKE_PROGRAM=...] [-DTOOLCHAIN_FILE=...] [-DC_COMPILER=...]
#         [-DWINE_RUN=... -DWINE_PREFIX=...] [-DCLANG_CL=... -DLLVM_DLLTOOL=...]
#         -P install_c_check.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})

include(${here}/../sdk/install_steps.cmake)

install_fresh(${BUILD_DIR})
file(GLOB_RECURSE package_configs ${PREFIX}/*/OXAUSBConfig.cmake)
get_filename_component(package_dir "${package_configs}" DIRECTORY)

# consume(<name> <configure arguments>...)
function(consume name)
  set(dir ${WORK_DIR}/${name})
  build_consumer(${here}/consumer ${dir} "${package_dir}" ${ARGN})
  set(configure_output "${configure_output}" PARENT_SCOPE)
  if(WINE_RUN)
    run(COMMAND ${WINE_RUN} ${WINE_PREFIX} ${dir}/c_consumer.exe WORKING_DIRECTORY ${dir})
  else()
    run(COMMAND ${dir}/c_consumer WORKING_DIRECTORY ${dir})
  endif()
  message(STATUS "${last_output}")
  if(NOT last_output MATCHES "all checks passed")
    message(FATAL_ERROR "${name}: the C consumer did not pass its checks")
  endif()
endfunction()

if(TOOLCHAIN_FILE)
  consume(c-consumer -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  consume(c-consumer -DCMAKE_C_COMPILER=${C_COMPILER})
endif()

if(CLANG_CL AND LLVM_DLLTOOL)
  run(COMMAND ${LLVM_DLLTOOL} -m i386 -k -d ${here}/../sdk/kernel32.def
    -l ${WORK_DIR}/kernel32.lib)
  consume(c-consumer-msvc -DCMAKE_TOOLCHAIN_FILE=${here}/../sdk/clang-cl-toolchain.cmake
    -DCMAKE_C_COMPILER=${CLANG_CL} -DCMAKE_C_COMPILER_TARGET=i686-pc-windows-msvc
    "-DCMAKE_C_STANDARD_LIBRARIES=" -DOXAUSB_TEST_KERNEL32_LIB=${WORK_DIR}/kernel32.lib)
  if(NOT configure_output MATCHES "import library: [^\n]*/OXAUSB\\.lib")
    message(FATAL_ERROR "the package did not give the MSVC-style C consumer OXAUSB.lib:\n"
      "${configure_output}")
  endif()
endif()
