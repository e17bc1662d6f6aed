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
# The archive beside the shared library has an export set of its own, read
# only by those who ask for it (the component "static"), as only they need
# OpenSSL's development files.
if(TARGET vantix_static)
  install(TARGETS vantix_static EXPORT vantixStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(EXPORT vantixStaticTargets
    NAMESPACE vantix::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix
    COMPONENT dev)
endif()

# The archive's users link libcrypto themselves; the shared library brings
# it, so a user of the shared library needs no OpenSSL development files.
# The CMake package finds OpenSSL where an archive is used: always for a
# static build, on request (COMPONENTS static) beside a shared library. For
# pkg-config, libcrypto is a private library of the shared one, which
# pkg-config --static lists for a static link.
if(BUILD_SHARED_LIBS)
  set(VANTIX_STATIC_ONLY OFF)
  set(VANTIX_PC_REQUIRES "")
  set(VANTIX_PC_LIBS_PRIVATE "Libs.private: -lcrypto\n")
else()
  set(VANTIX_STATIC_ONLY ON)
  set(VANTIX_PC_REQUIRES "Requires: libcrypto\n")
  set(VANTIX_PC_LIBS_PRIVATE "")
endif()

configure_package_config_file(cmake/vantixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vantix)
# Every version of a major version keeps the ABI of libvantix.so.<major>,
# so it serves a request for any version of that major version up to it:
# find_package(vantix 1) and (vantix 1.0) take 1.2.0, a request for 1.3,
# for 2.0 or for any 0.x (libvantix.so.0, another ABI) does not.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vantixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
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
