# Builds the MSVC-style client: linked_client.cpp compiled by clang for
# i686-pc-windows-msvc and linked by lld-link against an OXAUSB.lib, with no C
# runtime and no Windows SDK (kernel32.lib is made from kernel32.def). The
# executable lands in OUT_DIR, beside a copy of SIM_DLL (as OXAUSB.dll).
#
#   cmake -DCLANGXX=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -DINCLUDE_DIR=<oxausb.h dir>
#         -DIMPORT_LIBRARY=<OXAUSB.lib> -DSIM_DLL=<OXAUSB.dll> -DOUT_DIR=<dir>
#         -P msvc_client.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})
include(${here}/msvc_build.cmake)
require_defined(CLANGXX LLD_LINK LLVM_DLLTOOL INCLUDE_DIR IMPORT_LIBRARY SIM_DLL OUT_DIR)
file(MAKE_DIRECTORY ${OUT_DIR})

build_msvc_client(TARGET i686-pc-windows-msvc COMPILER ${CLANGXX}
  KERNEL32_DEF ${here}/kernel32.def SOURCE ${here}/linked_client.cpp
  OBJECT ${OUT_DIR}/msvc_client.obj EXE ${OUT_DIR}/msvc_client.exe WORK_DIR ${OUT_DIR}
  FLAGS -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
file(COPY_FILE ${SIM_DLL} ${OUT_DIR}/OXAUSB.dll ONLY_IF_DIFFERENT)
