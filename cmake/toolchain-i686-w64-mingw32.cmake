# Cross build for 32-bit Windows with Debian's MinGW-w64 (posix thread model).
#
#   cmake --preset mingw            (or -DCMAKE_TOOLCHAIN_FILE=<this file>)
#
# Every binary links libgcc, libstdc++ and winpthread statically, so OXAUSB.dll
# and the test programs depend on system DLLs only (kernel32, user32, setupapi,
# msvcrt) and run under Wine without any MinGW runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(OXAUSB_MINGW_TRIPLET i686-w64-mingw32 CACHE STRING "MinGW-w64 target triplet")
set(_oxausb_tp ${OXAUSB_MINGW_TRIPLET})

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

# -static: libgcc, libstdc++ and libwinpthread from their archives; the system
# import libraries (kernel32, ...) are archives as well and stay imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
