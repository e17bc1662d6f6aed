include(CMakePackageConfigHelpers)

get_property(vantix_headers GLOBAL PROPERTY VANTIX_PUBLIC_HEADERS)
install(FILES ${vantix_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantix)

install(TARGETS vantix EXPORT vantixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT vantixTargets
  NAMESPACE vantix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix)

configure_package_config_file(cmake/vantixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vantixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vantixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vantixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vantixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix)

file(RELATIVE_PATH VANTIX_PC_PREFIX_REL
  /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(cmake/vantix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vantix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vantix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
