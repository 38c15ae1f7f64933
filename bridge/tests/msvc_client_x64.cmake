# Builds the x64 MSVC-style client: tests/sdk/linked_client.cpp compiled by
# clang for x86_64-pc-windows-msvc and linked by lld-link against the x64
# OXAUSB.lib, with no C runtime and no Windows SDK.
#
#   cmake -DCLANGXX=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -DINCLUDE_DIR=<oxausb.h dir>
#         -DIMPORT_LIBRARY=<x64 OXAUSB.lib> -DOUT_FILE=<exe> -DWORK_DIR=<dir> -P msvc_client_x64.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CLANGXX LLD_LINK LLVM_DLLTOOL INCLUDE_DIR IMPORT_LIBRARY OUT_FILE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
set(sdk ${CMAKE_CURRENT_LIST_DIR}/../../tests/sdk)
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
endfunction()

run(${LLVM_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_LIST_DIR}/kernel32-x64.def
  -l ${WORK_DIR}/kernel32.lib)
run(${CLANGXX} --target=x86_64-pc-windows-msvc -std=c++17 -O1 -Wall -Wextra -Werror
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector -I${INCLUDE_DIR} -I${sdk}
  -c ${sdk}/linked_client.cpp -o ${WORK_DIR}/msvc_client.obj)
run(${LLD_LINK} /nologo /nodefaultlib /entry:ClientEntry /subsystem:console
  /out:${OUT_FILE} ${WORK_DIR}/msvc_client.obj ${IMPORT_LIBRARY} ${WORK_DIR}/kernel32.lib)
