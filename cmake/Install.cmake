# `cmake --install`: the SDK.
#
#   include/oxausb.h
#   Windows: bin/OXAUSB.dll (real card), bin/sim/OXAUSB.dll (simulated card),
#            lib/libOXAUSB.dll.a (MinGW import library), lib/OXAUSB.lib (MSVC
#            import library), lib/OXAUSB.def (decorated names and ordinals)
#   Linux:   lib/liboxausb.so* (over the simulated card)
#   lib/cmake/OXAUSB/: the package; find_package(OXAUSB) gives OXAUSB::oxausb,
#            for C and C++ alike (the import libraries hold both sets of names)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET oxausb)
  return()
endif()

set(OXAUSB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OXAUSB CACHE STRING
  "Where the CMake package of OXAUSB is installed, relative to the prefix")

install(FILES ${PROJECT_SOURCE_DIR}/include/oxausb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS oxausb EXPORT OXAUSBTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(OXAUSB_PACKAGE_SIMULATED_DLL "")
if(WIN32)
  # The simulated DLL has the same name and exports; it goes to a folder of its
  # own, and its import library would be the same as the real one's.
  install(FILES $<TARGET_FILE:oxausb_sim> DESTINATION ${CMAKE_INSTALL_BINDIR}/sim)
  set(OXAUSB_PACKAGE_SIMULATED_DLL ${CMAKE_INSTALL_BINDIR}/sim/OXAUSB.dll)
  install(FILES ${OXAUSB_MSVC_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME OXAUSB.def)
  if(OXAUSB_MSVC_IMPORT_LIBRARY)
    install(FILES ${OXAUSB_MSVC_IMPORT_LIBRARY_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

install(EXPORT OXAUSBTargets NAMESPACE OXAUSB:: DESTINATION ${OXAUSB_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OXAUSBConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/OXAUSBConfig.cmake
  INSTALL_DESTINATION ${OXAUSB_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
# ARCH_INDEPENDENT: a 64-bit Windows consumer takes the x64 targets, when the
# x64 build (preset mingw-x64) has been installed into the same prefix.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/OXAUSBConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/cmake/OXAUSBConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/OXAUSBConfigVersion.cmake
  DESTINATION ${OXAUSB_INSTALL_CMAKEDIR})

if(NOT WIN32)
  # pkg-config: `pkg-config --cflags --libs oxausb`, for C and C++ alike.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/oxausb.pc.in ${CMAKE_BINARY_DIR}/oxausb.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/oxausb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
