include(CMakePackageConfigHelpers)

get_property(vantix_headers GLOBAL PROPERTY VANTIX_PUBLIC_HEADERS)
install(FILES ${vantix_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantix COMPONENT dev)

# A shared library's versioned files are what programs load (component lib,
# the runtime package); the libvantix.so link is for linking against it.
install(TARGETS vantix EXPORT vantixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(EXPORT vantixTargets
  NAMESPACE vantix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix
  COMPONENT dev)

configure_package_config_file(cmake/vantixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vantixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vantixConfig.cmake
  ${PROJECT_BINARY_DIR}/vantixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix
  COMPONENT dev)

# A shared library brings libcrypto itself; an archive's users link it.
if(BUILD_SHARED_LIBS)
  set(VANTIX_PC_REQUIRES "Requires.private: libcrypto")
else()
  set(VANTIX_PC_REQUIRES "Requires: libcrypto")
endif()
file(RELATIVE_PATH VANTIX_PC_PREFIX_REL
  /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(cmake/vantix.pc.in ${PROJECT_BINARY_DIR}/vantix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/VantixPackaging.cmake)
