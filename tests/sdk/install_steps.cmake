# Steps shared by the install checks (tests/sdk/install_check.cmake,
# tests/c/install_c_check.cmake, bridge/tests/install_check_x64.cmake), which
# include this file and set PREFIX, WORK_DIR, VERSION, GENERATOR and
# optionally MAKE_PROGRAM.

# run(COMMAND <command>... [WORKING_DIRECTORY <dir>]): runs the command (in
# WORK_DIR unless told) and stops the check if it fails; its output is left in
# last_output.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "WORKING_DIRECTORY" "COMMAND")
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  list(JOIN arg_COMMAND " " command)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  message(STATUS "ok: ${command}")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# install_fresh(<build dir>...): empties PREFIX and WORK_DIR, then installs
# each build, in order, into PREFIX.
function(install_fresh)
  file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  foreach(build IN LISTS ARGN)
    run(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${PREFIX})
  endforeach()
endfunction()

# build_consumer(<source dir> <build dir> <package dir> <configure arguments>...):
# configures a consumer project against the package installed in PREFIX and
# builds it; configure's output is left in configure_output.
function(build_consumer source dir package_dir)
  set(configure ${CMAKE_COMMAND} -S ${source} -B ${dir} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DOXAUSB_EXPECTED_VERSION=${VERSION} -DOXAUSB_DIR=${package_dir}
    -DCMAKE_PREFIX_PATH=${PREFIX} ${ARGN})
  if(MAKE_PROGRAM)
    list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  run(COMMAND ${configure})
  set(configure_output "${last_output}" PARENT_SCOPE)
  run(COMMAND ${CMAKE_COMMAND} --build ${dir})
endfunction()
