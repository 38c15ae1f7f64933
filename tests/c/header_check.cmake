# Compiles oxausb.h as C with every C compiler at hand, in C99, C11 and C17,
# for 64-bit and 32-bit targets (the header checks CardStruct's layout itself
# on 32-bit ones):
#   header_use.c          the declarations a C caller uses
#   header_packed.c       included under #pragma pack(1)
#   layout_check_fails.c  must fail: a false layout check stops the compiler
#
#   cmake -DGCC=<gcc> [-DCLANG=<clang>] [-DMINGW_GCC=<i686 mingw gcc>]
#         -DINCLUDE_DIR=<dir of oxausb.h> -P header_check.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})

# "<name>|<compiler and target flags>", ; inside replaced by spaces later.
set(compilers "gcc|${GCC}" "gcc -m32 (System V i386)|${GCC} -m32")
if(CLANG)
  list(APPEND compilers "clang i686-linux-gnu|${CLANG} --target=i686-linux-gnu"
    "clang i686-pc-windows-msvc|${CLANG} --target=i686-pc-windows-msvc"
    "clang x86_64-pc-windows-msvc|${CLANG} --target=x86_64-pc-windows-msvc")
endif()
if(MINGW_GCC)
  list(APPEND compilers "i686 MinGW gcc|${MINGW_GCC}")
endif()

set(failures "")

foreach(entry IN LISTS compilers)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 command)
  separate_arguments(command UNIX_COMMAND "${command}")
  foreach(standard c99 c11 c17)
    foreach(source header_use.c header_packed.c layout_check_fails.c)
      execute_process(COMMAND ${command} -x c -std=${standard} -fsyntax-only -Wall -Wextra
          -Wpedantic -Werror -I${INCLUDE_DIR} ${here}/${source}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(source STREQUAL "layout_check_fails.c")
        if(rc EQUAL 0)
          string(APPEND failures "  ${name} -std=${standard}: a false layout check compiled\n")
        elseif(NOT out MATCHES "a false layout check|negative|oxausb_layout_check")
          string(APPEND failures "  ${name} -std=${standard}: ${source} failed otherwise:\n${out}\n")
        endif()
      elseif(NOT rc EQUAL 0)
        string(APPEND failures "  ${name} -std=${standard} ${source}:\n${out}\n")
      endif()
    endforeach()
  endforeach()
  message(STATUS "compiled as C: ${name}")
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "oxausb.h as C:\n${failures}")
endif()
message(STATUS "oxausb.h compiles as C on every compiler above")
