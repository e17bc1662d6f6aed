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

# The archive's users link libcrypto themselves; libvantix.so.0 brings it,
# so a user of the shared library needs no OpenSSL development files.
if(BUILD_SHARED_LIBS)
  set(VANTIX_CONFIG_DEPENDENCIES "")
  set(VANTIX_PC_REQUIRES "")
else()
  set(VANTIX_CONFIG_DEPENDENCIES
    "include(CMakeFindDependencyMacro)\nfind_dependency(OpenSSL 3 COMPONENTS Crypto)\n")
  set(VANTIX_PC_REQUIRES "Requires: libcrypto\n")
endif()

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

# vantix.pc names the prefix installed to (cmake --install --prefix
# included) as an absolute path, so that pkgconf recognises the system's
# directories and gives no -I or -L for them: the prefix is filled in when
# installing, the rest now.
set(VANTIX_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(cmake/vantix.pc.in ${PROJECT_BINARY_DIR}/vantix.pc.in @ONLY)
install(CODE "
  configure_file(\"${PROJECT_BINARY_DIR}/vantix.pc.in\"
    \"${PROJECT_BINARY_DIR}/install-pc/vantix.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/install-pc/vantix.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
  COMPONENT dev)
