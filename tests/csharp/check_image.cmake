# A C# build for x86 is a 32-bit image: IL only, 32-bit required, machine
# I386 (an AnyCPU image would run as a 64-bit process on 64-bit Windows and
# fail to load the 32-bit OXAUSB.dll).
#
#   cmake -DMONO=<mono> -DLISTER=<CSharpChecks.exe> -DASSEMBLY=<exe> -P check_image.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${MONO} ${LISTER} image ${ASSEMBLY}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reading the image of ${ASSEMBLY} failed:\n${out}${err}")
endif()
if(NOT out MATCHES "kinds: ILOnly, Required32Bit\n" OR NOT out MATCHES "machine: I386\n")
  message(FATAL_ERROR "${ASSEMBLY} is not a 32-bit (x86) image:\n${out}")
endif()
message(STATUS "${ASSEMBLY}:\n${out}")
