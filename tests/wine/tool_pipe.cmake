# The Windows tool writes samples to a pipe byte for byte: oxausb.exe, under
# Wine beside the simulated DLL, with -o - piped into `cat`; its standard
# error holds the summary, its standard output nothing but the samples.
#
#   cmake -DWINE_RUN=... -DWINE_PREFIX=... -DTOOL=.../sim/oxausb.exe -DWORK_DIR=...
#         -P tool_pipe.cmake        (OXAUSB_SIM_CARD=pacing=none,waveform=counter)
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${WORK_DIR})
set(first 5)
set(scanned 3)
set(scans 1000)
math(EXPR samples "${scanned} * ${scans}")

# run_to_pipe(<out file> <acquire arguments>...): sets `stderr_text`.
function(run_to_pipe out)
  execute_process(
    COMMAND ${WINE_RUN} ${WINE_PREFIX} ${TOOL} acquire ${ARGN} -o -
    COMMAND cat
    OUTPUT_FILE ${out}
    ERROR_VARIABLE err
    RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "oxausb.exe ${ARGN} -o - | cat: exit codes ${results}\n${err}")
  endif()
  set(stderr_text "${err}" PARENT_SCOPE)
endfunction()

# ---- raw: every sample of the card's counter pattern, nothing else -------------
set(raw ${WORK_DIR}/samples.raw)
run_to_pipe(${raw} --channel ${first} --channels ${scanned} --samples ${scans} --format raw)
file(SIZE ${raw} size)
math(EXPR expected_size "2 * ${samples}")
if(NOT size EQUAL expected_size)
  message(FATAL_ERROR "the pipe carried ${size} bytes, not ${expected_size}\n${stderr_text}")
endif()
if(NOT stderr_text MATCHES "acquired ${samples} samples")
  message(FATAL_ERROR "no summary on standard error:\n${stderr_text}")
endif()

# The counter pattern: sample k comes from channel c = (first + k % scanned) % 16
# and is (c << 11) | (k & 0x7FF), little-endian.
set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
function(hex_byte value out)
  math(EXPR high "${value} >> 4")
  math(EXPR low "${value} & 15")
  list(GET digits ${high} h)
  list(GET digits ${low} l)
  set(${out} "${h}${l}" PARENT_SCOPE)
endfunction()
set(expected "")
math(EXPR last "${samples} - 1")
foreach(k RANGE ${last})
  math(EXPR code "(((${first} + ${k} % ${scanned}) % 16) << 11) | (${k} & 2047)")
  math(EXPR low "${code} & 255")
  math(EXPR high "${code} >> 8")
  hex_byte(${low} lo)
  hex_byte(${high} hi)
  string(APPEND expected "${lo}${hi}")
endforeach()
file(READ ${raw} got HEX)
if(NOT got STREQUAL expected)
  string(LENGTH "${got}" n)
  foreach(at RANGE 0 ${n} 4)
    string(SUBSTRING "${got}" ${at} 4 a)
    string(SUBSTRING "${expected}" ${at} 4 b)
    if(NOT a STREQUAL b)
      math(EXPR sample "${at} / 4")
      message(FATAL_ERROR "sample ${sample} is ${a} (little-endian hex), not ${b}")
    endif()
  endforeach()
endif()
message(STATUS "oxausb.exe piped ${size} bytes: the card's ${samples} samples, byte for byte")

# ---- wav: a pipe cannot seek, so the header keeps the streaming sizes ----------
set(wav ${WORK_DIR}/samples.wav)
run_to_pipe(${wav} --channels 2 --samples 100 --format wav)
file(SIZE ${wav} size)
file(READ ${wav} head LIMIT 8 HEX)
if(NOT size EQUAL 444 OR NOT head STREQUAL "52494646ffffffff")
  message(FATAL_ERROR "the piped WAV is ${size} bytes starting ${head}\n${stderr_text}")
endif()
if(NOT stderr_text MATCHES "cannot seek")
  message(FATAL_ERROR "no note of the streaming sizes:\n${stderr_text}")
endif()
