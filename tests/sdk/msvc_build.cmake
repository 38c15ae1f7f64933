# Builds a client as an MSVC application would be, for the MSVC-client
# scripts (tests/sdk/msvc_client.cmake, tests/c/msvc_c_client.cmake,
# bridge/tests/msvc_client_x64.cmake): compiled by clang for an
# *-pc-windows-msvc target and linked by lld-link against an OXAUSB.lib, with
# no C runtime and no Windows SDK (kernel32.lib is made from a .def file;
# bridge/tests/install_check_x64.cmake makes its own with make_kernel32_lib).

# require_defined(<variable>...): stops the script if one was not set.
function(require_defined)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} not set")
    endif()
  endforeach()
endfunction()

# run_step(<command>...): stops the script, with the output, if the command fails.
function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
endfunction()

# make_kernel32_lib(<i686|x86_64>-pc-windows-msvc <def> <lib>): the import
# library of the kernel32 functions that <def> lists, with LLVM_DLLTOOL set.
function(make_kernel32_lib target def lib)
  if(target MATCHES "^i686-")
    # kernel32.dll exports its stdcall functions without their @n.
    set(machine -m i386 -k)
  elseif(target MATCHES "^x86_64-")
    set(machine -m i386:x86-64)
  else()
    message(FATAL_ERROR "no kernel32.lib for target ${target}")
  endif()
  run_step(${LLVM_DLLTOOL} ${machine} -d ${def} -l ${lib})
endfunction()

# build_msvc_client(TARGET <i686|x86_64>-pc-windows-msvc COMPILER <clang>
#                   KERNEL32_DEF <def> SOURCE <file> OBJECT <obj> EXE <exe>
#                   WORK_DIR <dir for kernel32.lib> FLAGS <compile flags>...
#                   [INCLUDE_DIRS <dir>...])
# with LLD_LINK, LLVM_DLLTOOL, INCLUDE_DIR (oxausb.h) and IMPORT_LIBRARY set.
function(build_msvc_client)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "TARGET;COMPILER;KERNEL32_DEF;SOURCE;OBJECT;EXE;WORK_DIR" "FLAGS;INCLUDE_DIRS")
  make_kernel32_lib(${arg_TARGET} ${arg_KERNEL32_DEF} ${arg_WORK_DIR}/kernel32.lib)
  list(TRANSFORM arg_INCLUDE_DIRS PREPEND -I)
  run_step(${arg_COMPILER} --target=${arg_TARGET} -O1 -Wall -Wextra -Werror ${arg_FLAGS}
    -I${INCLUDE_DIR} ${arg_INCLUDE_DIRS} -c ${arg_SOURCE} -o ${arg_OBJECT})
  run_step(${LLD_LINK} /nologo /nodefaultlib /entry:ClientEntry /subsystem:console
    /out:${arg_EXE} ${arg_OBJECT} ${IMPORT_LIBRARY} ${arg_WORK_DIR}/kernel32.lib)
endfunction()
