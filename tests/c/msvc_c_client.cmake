# Builds the C client as an MSVC application would be: c_client.c compiled as
# C11 by clang for i686-pc-windows-msvc and linked by lld-link against an
# OXAUSB.lib, with no C runtime and no Windows SDK (kernel32.lib is made from
# tests/sdk/kernel32.def). The executable lands in OUT_DIR, beside a copy of
# SIM_DLL (as OXAUSB.dll).
#
#   cmake -DCLANG=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -DINCLUDE_DIR=<oxausb.h dir>
#         -DIMPORT_LIBRARY=<OXAUSB.lib> -DSIM_DLL=<OXAUSB.dll> -DOUT_DIR=<dir>
#         -P msvc_c_client.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})
include(${here}/../sdk/msvc_build.cmake)
require_defined(CLANG LLD_LINK LLVM_DLLTOOL INCLUDE_DIR IMPORT_LIBRARY SIM_DLL OUT_DIR)
file(MAKE_DIRECTORY ${OUT_DIR})

build_msvc_client(TARGET i686-pc-windows-msvc COMPILER ${CLANG}
  KERNEL32_DEF ${here}/../sdk/kernel32.def SOURCE ${here}/c_client.c
  OBJECT ${OUT_DIR}/c_client.obj EXE ${OUT_DIR}/c_client.exe WORK_DIR ${OUT_DIR}
  FLAGS -x c -std=c11 -Wpedantic -fno-builtin)
file(COPY_FILE ${SIM_DLL} ${OUT_DIR}/OXAUSB.dll ONLY_IF_DIFFERENT)
