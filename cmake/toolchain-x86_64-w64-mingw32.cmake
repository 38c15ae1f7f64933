# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model):
# the x64 OXAUSB.dll that forwards to the 32-bit one through the bridge.
#
#   cmake --preset mingw-x64        (or -DCMAKE_TOOLCHAIN_FILE=<this file>)
#
# As for 32 bits, libgcc, libstdc++ and winpthread are linked statically, so
# the DLL depends on system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_oxausb_tp x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_oxausb_tp}-gcc-posix ${_oxausb_tp}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_oxausb_tp}-g++-posix ${_oxausb_tp}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_oxausb_tp}-windres windres REQUIRED)
find_program(OXAUSB_MINGW_DLLTOOL NAMES ${_oxausb_tp}-dlltool REQUIRED)
find_program(OXAUSB_MINGW_OBJDUMP NAMES ${_oxausb_tp}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_oxausb_tp})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
