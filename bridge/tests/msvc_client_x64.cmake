# Builds the x64 MSVC-style client: tests/sdk/linked_client.cpp compiled by
# clang for x86_64-pc-windows-msvc and linked by lld-link against the x64
# OXAUSB.lib, with no C runtime and no Windows SDK.
#
#   cmake -DCLANGXX=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -DINCLUDE_DIR=<oxausb.h dir>
#         -DIMPORT_LIBRARY=<x64 OXAUSB.lib> -DOUT_FILE=<exe> -DWORK_DIR=<dir> -P msvc_client_x64.cmake
cmake_minimum_required(VERSION 3.25)
set(sdk ${CMAKE_CURRENT_LIST_DIR}/../../tests/sdk)
include(${sdk}/msvc_build.cmake)
require_defined(CLANGXX LLD_LINK LLVM_DLLTOOL INCLUDE_DIR IMPORT_LIBRARY OUT_FILE WORK_DIR)
file(MAKE_DIRECTORY ${WORK_DIR})

build_msvc_client(TARGET x86_64-pc-windows-msvc COMPILER ${CLANGXX}
  KERNEL32_DEF ${CMAKE_CURRENT_LIST_DIR}/kernel32-x64.def SOURCE ${sdk}/linked_client.cpp
  OBJECT ${WORK_DIR}/msvc_client.obj EXE ${OUT_FILE} WORK_DIR ${WORK_DIR}
  FLAGS -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  INCLUDE_DIRS ${sdk})
