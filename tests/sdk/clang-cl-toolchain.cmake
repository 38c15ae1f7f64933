# An MSVC-compatible toolchain without Visual Studio or a Windows SDK: clang-cl
# and lld-link, for 32-bit x86 unless OXAUSB_CLANG_CL_TARGET names another
# *-pc-windows-msvc target (x86_64-pc-windows-msvc for an x64 consumer). The
# install checks configure a CMake project with it, so that
# find_package(OXAUSB) is seen from an MSVC-style consumer.
# Only header-free, C-runtime-free code builds with it.
set(CMAKE_SYSTEM_NAME Windows)

if(NOT OXAUSB_CLANG_CL_TARGET)
  set(OXAUSB_CLANG_CL_TARGET i686-pc-windows-msvc)
endif()
if(OXAUSB_CLANG_CL_TARGET MATCHES "^i686-pc-windows-msvc$")
  set(CMAKE_SYSTEM_PROCESSOR X86)
elseif(OXAUSB_CLANG_CL_TARGET MATCHES "^x86_64-pc-windows-msvc$")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  message(FATAL_ERROR "OXAUSB_CLANG_CL_TARGET: not an MSVC target: ${OXAUSB_CLANG_CL_TARGET}")
endif()
# The compiler checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXAUSB_CLANG_CL_TARGET)

foreach(version "" -14 -15 -16 -17 -18 -19)
  list(APPEND _oxausb_clang_cl clang-cl${version})
  list(APPEND _oxausb_lld_link lld-link${version})
  list(APPEND _oxausb_llvm_mt llvm-mt${version})
  list(APPEND _oxausb_llvm_rc llvm-rc${version})
endforeach()
find_program(CMAKE_CXX_COMPILER NAMES ${_oxausb_clang_cl} REQUIRED)
find_program(CMAKE_LINKER NAMES ${_oxausb_lld_link} REQUIRED)
find_program(CMAKE_MT NAMES ${_oxausb_llvm_mt} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_oxausb_llvm_rc} REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET ${OXAUSB_CLANG_CL_TARGET})

# No C runtime or SDK libraries to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "No default libraries" FORCE)
