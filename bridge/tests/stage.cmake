# Lays out the SDK's bin folder for the x64 tests: the 32-bit DLLs of the
# 32-bit build, and in x64/ the x64 DLL beside the bridge.
#   cmake -DX86_BUILD=<build/mingw> -DX64_DLL=<x64 OXAUSB.dll> -DSTAGE=<dir> [-DBRIDGE=<dir>] -P stage.cmake
# BRIDGE: the folder of X86_BUILD that holds the bridge (default x64; the
# test bridges of another version are in bridge/<name>).
cmake_minimum_required(VERSION 3.25)
if(NOT BRIDGE)
  set(BRIDGE x64)
endif()
foreach(file OXAUSB.dll sim/OXAUSB.dll ${BRIDGE}/oxausb-bridge.exe)
  if(NOT EXISTS ${X86_BUILD}/${file})
    message(FATAL_ERROR "${X86_BUILD}/${file} is missing: build the preset mingw first")
  endif()
endforeach()
file(MAKE_DIRECTORY ${STAGE}/sim ${STAGE}/x64)
file(COPY_FILE ${X86_BUILD}/OXAUSB.dll ${STAGE}/OXAUSB.dll ONLY_IF_DIFFERENT)
file(COPY_FILE ${X86_BUILD}/sim/OXAUSB.dll ${STAGE}/sim/OXAUSB.dll ONLY_IF_DIFFERENT)
file(COPY_FILE ${X86_BUILD}/${BRIDGE}/oxausb-bridge.exe ${STAGE}/x64/oxausb-bridge.exe ONLY_IF_DIFFERENT)
file(COPY_FILE ${X64_DLL} ${STAGE}/x64/OXAUSB.dll ONLY_IF_DIFFERENT)
