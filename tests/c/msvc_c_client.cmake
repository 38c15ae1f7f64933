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
foreach(var CLANG LLD_LINK LLVM_DLLTOOL INCLUDE_DIR IMPORT_LIBRARY SIM_DLL OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

set(here ${CMAKE_CURRENT_LIST_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
endfunction()

run(${LLVM_DLLTOOL} -m i386 -k -d ${here}/../sdk/kernel32.def -l ${OUT_DIR}/kernel32.lib)
run(${CLANG} --target=i686-pc-windows-msvc -x c -std=c11 -O1 -Wall -Wextra -Wpedantic -Werror
  -fno-builtin -I${INCLUDE_DIR} -c ${here}/c_client.c -o ${OUT_DIR}/c_client.obj)
run(${LLD_LINK} /nologo /nodefaultlib /entry:ClientEntry /subsystem:console
  /out:${OUT_DIR}/c_client.exe ${OUT_DIR}/c_client.obj ${IMPORT_LIBRARY} ${OUT_DIR}/kernel32.lib)
file(COPY_FILE ${SIM_DLL} ${OUT_DIR}/OXAUSB.dll ONLY_IF_DIFFERENT)
