# Compiles the code blocks of docs/languages.md and runs those that can run
# against the simulated card. The fence's words say how:
#
#   ```c               a C99 program: Linux (gcc, liboxausb.so) and Windows (MinGW gcc,
#                      libOXAUSB.dll.a, under Wine beside the simulated DLL); run
#   ```c windows       a C99 program for Windows only; run under Wine
#   ```cpp             a C++17 program, as ```c
#   ```csharp          C# declarations: compiled by mcs as a library (Linux)
#   ```csharp wrapper  a C# program with examples/csharp/OxaUsb: compiled, run by mono (Linux)
#   ```pascal          the Delphi unit: compiled by Free Pascal in Delphi mode (Linux), and
#                      its TCardStruct laid out (card_layout.pas) exactly as oxausb.h lays
#                      out CardStruct for the same target (card_layout.c)
#
# Blocks of other languages (vbnet, matlab) are not compiled here.
#
#   cmake -DDOC=<languages.md> -DWORK_DIR=<dir> -DINCLUDE_DIR=<dir of oxausb.h> -DMODE=linux
#         -DCC=... -DCXX=... -DLIB_DIR=<dir of liboxausb.so> -DMCS=... -DMONO=...
#         -DWRAPPER_DIR=<examples/csharp/OxaUsb> -DFPC=<fpc> -DAR=<ar> -P guide_snippets.cmake
#   cmake ... -DMODE=windows -DCC=<mingw gcc> -DCXX=<mingw g++> -DIMPORT_LIBRARY=<libOXAUSB.dll.a>
#         -DSIM_DLL=<sim/OXAUSB.dll> -DWINE_RUN=... -DWINE_PREFIX=... -P guide_snippets.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# Read as one text; ";", "[" and "]" would change the meaning of CMake lists.
file(READ ${DOC} content)
string(REPLACE ";" "@SEMICOLON@" content "${content}")
string(REPLACE "[" "@OPEN@" content "${content}")
string(REPLACE "]" "@CLOSE@" content "${content}")
string(REGEX MATCHALL "[^\n]*\n" lines "${content}")

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${what} failed (${rc}): ${command}\n${out}")
  endif()
  message(STATUS "${what}: ok\n${out}")
endfunction()

# ---- the blocks ---------------------------------------------------------------------
set(blocks "")      # "<index>|<language>|<words after it>|<first line>"
set(index 0)
set(inside FALSE)
set(line_number 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\n$" "" line "${line}")
  math(EXPR line_number "${line_number} + 1")
  if(NOT inside AND line MATCHES "^[ ]*```([a-z]+)[ ]*(.*)$")
    set(inside TRUE)
    set(language ${CMAKE_MATCH_1})
    set(words "${CMAKE_MATCH_2}")
    string(FIND "${line}" "```" indent_length) # a block in a list item is indented
    set(text "")
    set(first ${line_number})
  elseif(inside AND line MATCHES "^[ ]*```[ ]*$")
    set(inside FALSE)
    math(EXPR index "${index} + 1")
    set(block_${index} "${text}")
    list(APPEND blocks "${index}|${language}|${words}|${first}")
  elseif(inside)
    string(LENGTH "${line}" length)
    if(indent_length GREATER 0 AND length GREATER_EQUAL indent_length)
      string(SUBSTRING "${line}" ${indent_length} -1 line)
    endif()
    string(APPEND text "${line}\n")
  endif()
endforeach()
if(inside)
  message(FATAL_ERROR "${DOC}: a code block is not closed")
endif()

# ---- compile and run --------------------------------------------------------------------
set(done "")
set(c_flags -std=c99 -Wall -Wextra -Wpedantic -Werror -I${INCLUDE_DIR})
set(cxx_flags -std=c++17 -Wall -Wextra -Wpedantic -Werror -I${INCLUDE_DIR})
if(MODE STREQUAL "windows")
  file(COPY_FILE ${SIM_DLL} ${WORK_DIR}/OXAUSB.dll)
endif()
foreach(entry IN LISTS blocks)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 n)
  list(GET fields 1 language)
  list(GET fields 2 words)
  list(GET fields 3 first)
  string(STRIP "${language} ${words}" kind)
  set(name "docs/languages.md:${first} (${kind})")
  set(base ${WORK_DIR}/snippet_${first})
  set(code "${block_${n}}")
  string(REPLACE "@SEMICOLON@" ";" code "${code}")
  string(REPLACE "@OPEN@" "[" code "${code}")
  string(REPLACE "@CLOSE@" "]" code "${code}")
  if(language STREQUAL "c" OR language STREQUAL "cpp")
    if(language STREQUAL "c")
      set(source ${base}.c)
      set(compiler ${CC})
      set(flags ${c_flags})
    else()
      set(source ${base}.cpp)
      set(compiler ${CXX})
      set(flags ${cxx_flags})
    endif()
    file(WRITE ${source} "${code}")
    if(MODE STREQUAL "linux" AND NOT words STREQUAL "windows")
      run("${name}: build" ${compiler} ${flags} ${source} -L${LIB_DIR} -Wl,-rpath,${LIB_DIR}
        -loxausb -o ${base})
      run("${name}: run" ${base})
      list(APPEND done "${kind}")
    elseif(MODE STREQUAL "windows")
      run("${name}: build" ${compiler} ${flags} -static ${source} ${IMPORT_LIBRARY} -o ${base}.exe)
      run("${name}: run under Wine" ${WINE_RUN} ${WINE_PREFIX} ${base}.exe)
      list(APPEND done "${kind}")
    endif()
  elseif(language STREQUAL "csharp" AND MODE STREQUAL "linux")
    file(WRITE ${base}.cs "${code}")
    if(words STREQUAL "wrapper")
      file(GLOB wrapper ${WRAPPER_DIR}/*.cs)
      run("${name}: build" ${MCS} -nologo -warnaserror+ -out:${base}.exe ${base}.cs ${wrapper})
      run("${name}: run" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LIB_DIR} ${MONO} ${base}.exe)
    else()
      run("${name}: build" ${MCS} -nologo -warnaserror+ -target:library -out:${base}.dll ${base}.cs)
    endif()
    list(APPEND done "${kind}")
  elseif(language STREQUAL "pascal" AND MODE STREQUAL "linux")
    if(NOT code MATCHES "unit ([A-Za-z0-9_]+);")
      message(FATAL_ERROR "${name}: the Delphi block is not a unit")
    endif()
    string(TOLOWER "${CMAKE_MATCH_1}" unit)
    file(WRITE ${WORK_DIR}/${unit}.pas "${code}")
    # The unit names OXAUSB.dll as its library; nothing of it is called here,
    # so an empty archive of that name satisfies the linker.
    run("${name}: stand-in library" ${AR} rcs ${WORK_DIR}/libOXAUSB.dll.a)
    run("${name}: build" ${FPC} -Mdelphi -vew -Sew -Fu${WORK_DIR} -Fl${WORK_DIR} -FE${WORK_DIR}
      ${CMAKE_CURRENT_LIST_DIR}/card_layout.pas)
    run("${name}: C layout" ${CC} ${c_flags} ${CMAKE_CURRENT_LIST_DIR}/card_layout.c
      -o ${WORK_DIR}/card_layout_c)
    execute_process(COMMAND ${WORK_DIR}/card_layout OUTPUT_VARIABLE pascal_layout RESULT_VARIABLE rc_p)
    execute_process(COMMAND ${WORK_DIR}/card_layout_c OUTPUT_VARIABLE c_layout RESULT_VARIABLE rc_c)
    if(NOT rc_p EQUAL 0 OR NOT rc_c EQUAL 0 OR NOT pascal_layout STREQUAL c_layout
       OR pascal_layout STREQUAL "")
      message(FATAL_ERROR "${name}: TCardStruct differs from CardStruct\n"
        "Delphi (${rc_p}):\n${pascal_layout}\noxausb.h (${rc_c}):\n${c_layout}")
    endif()
    message(STATUS "${name}: TCardStruct matches CardStruct field by field")
    list(APPEND done "${kind}")
  endif()
endforeach()

# The guide keeps a compiled block of each kind, and the reading found them.
if(MODE STREQUAL "linux")
  set(expected "c" "cpp" "csharp" "csharp wrapper" "pascal")
else()
  set(expected "c" "c windows" "cpp")
endif()
foreach(kind IN LISTS expected)
  if(NOT "${kind}" IN_LIST done)
    message(FATAL_ERROR "${DOC}: no '${kind}' block was compiled (found: ${done})")
  endif()
endforeach()
