# Debian packages through CPack. From a Release build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (so that the library goes to the multiarch
# directory), `cpack -G DEB` gives:
#   mirvel         the program (component mirvel) and its manual page;
#   libvantix-dev  the headers, the CMake package and the .pc file, with the
#                  archive or, in a shared build, the libvantix.so link
#                  (component dev);
#   libvantix0     in a shared build only: libvantix.so.0 and the file it
#                  names (component lib), with a shlibs file and the
#                  ldconfig trigger. The name follows the SONAME.
# What only a package needs (copyright, changelogs, a compressed manual page)
# is installed by component installs alone, which is what CPack runs; a plain
# `cmake --install` leaves it out.

# A parent project makes its own packages.
if(NOT VANTIX_TOP_LEVEL)
  return()
endif()

set(VANTIX_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(vantix_deb_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(vantix_deb_maintainer_default
    "The vantix authors <maintainers@users.noreply.c-seed-66fdf6c4.example>")
endif()
set(VANTIX_DEB_MAINTAINER "${vantix_deb_maintainer_default}" CACHE STRING
  "Maintainer field of the Debian packages (default: DEBFULLNAME <DEBEMAIL> when both are set)")
# The release date of this version, for the Debian changelog entry.
set(vantix_deb_date "Tue, 15 Dec 2026 00:00:00 +0000")

set(vantix_deb_version ${PROJECT_VERSION}-${VANTIX_DEB_REVISION})
set(vantix_deb_packages libvantix-dev)
set(vantix_deb_components dev)
if(BUILD_SHARED_LIBS)
  get_target_property(vantix_soversion vantix SOVERSION)
  set(vantix_runtime_package libvantix${vantix_soversion})
  list(APPEND vantix_deb_packages ${vantix_runtime_package})
  list(APPEND vantix_deb_components lib)
endif()
if(VANTIX_BUILD_MIRVEL)
  list(APPEND vantix_deb_packages mirvel)
  list(APPEND vantix_deb_components mirvel)
endif()

# The Debian documentation files, generated from the sources at configure
# time (an edited changelog configures again).
set(vantix_deb_dir ${PROJECT_BINARY_DIR}/debian)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(WRITE ${vantix_deb_dir}/copyright [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vantix

Files: *
Copyright: 2026 The vantix authors
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
     http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in "/usr/share/common-licenses/Apache-2.0".
]])
file(WRITE ${vantix_deb_dir}/changelog.Debian
"vantix (${vantix_deb_version}) unstable; urgency=medium

  * Upstream release ${PROJECT_VERSION}; changelog.gz tells what it brings.

 -- ${VANTIX_DEB_MAINTAINER}  ${vantix_deb_date}
")
# -n: no name or time stamp in the header, so the same input gives the same
# bytes (lintian asks for it, and it keeps the packages reproducible).
foreach(pair IN ITEMS "changelog.Debian|${vantix_deb_dir}/changelog.Debian"
                      "changelog|${PROJECT_SOURCE_DIR}/CHANGELOG.md")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  execute_process(COMMAND gzip -9n INPUT_FILE ${source}
    OUTPUT_FILE ${vantix_deb_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

foreach(component package IN ZIP_LISTS vantix_deb_components vantix_deb_packages)
  install(FILES
      ${vantix_deb_dir}/copyright
      ${vantix_deb_dir}/changelog.Debian.gz
      ${vantix_deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

if(VANTIX_BUILD_MIRVEL)
  # Packaged manual pages are compressed. This runs after the rule that
  # installs the page, and only in a component install.
  string(CONFIGURE [[
    file(GLOB pages "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_MANDIR@/man1/*.1")
    foreach(page IN LISTS pages)
      execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  ]] vantix_compress_man @ONLY)
  install(CODE "${vantix_compress_man}" COMPONENT mirvel EXCLUDE_FROM_ALL)
endif()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages: configure with -DCMAKE_INSTALL_PREFIX=/usr "
    "to put the library in the multiarch directory")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantix)
set(CPACK_PACKAGE_VENDOR "The vantix authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack 3.25 puts a package summary, when one is set, in front of each
# component's own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vantix_deb_components})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTIX_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE vantix)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_MIRVEL_PACKAGE_NAME mirvel)
set(CPACK_DEBIAN_MIRVEL_PACKAGE_SECTION utils)
# Finds nothing for the static PIE; gives libc6, libstdc++6 and libgcc-s1
# for a mirvel linked dynamically (VANTIX_STATIC_MIRVEL=OFF, the default of
# a shared build).
set(CPACK_DEBIAN_MIRVEL_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_MIRVEL_DESCRIPTION
"report the CPU, firmware and disk identity of this machine
mirvel prints a short, fixed, line-oriented report for a person or a
script to read: the CPU vendor and brand string (read with CPUID), the
firmware's DMI identification line, and the serial number of every block
device that has one. It reads only world-readable files under /sys, needs
no privileges or configuration, and always exits with status 0; problems
are explained on standard error.")

set(vantix_description_body
"vantix is the library behind mirvel: probes for the CPU, firmware and
block-device identity of the host, a pipe to and from a shell command,
one-shot command execution with a one-line failure reason, a growable byte
buffer with descriptor I/O, string utilities and a SHA-512 helper.
.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# libcrypto's headers and .pc file: the CMake package and vantix.pc look for
# them in both builds.
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${vantix_runtime_package} (= ${vantix_deb_version}), libssl-dev")
  set(vantix_dev_holds
"This package holds the headers, the libvantix.so link to the shared library
of ${vantix_runtime_package}, a CMake package (find_package(vantix)) and a
pkg-config file (vantix).")
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS libssl-dev)
  set(vantix_dev_holds
"This package holds the headers, the static library, a CMake package
(find_package(vantix)) and a pkg-config file (vantix).")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
"C++17 library for host identity and running commands (development)
${vantix_description_body}
${vantix_dev_holds}")

if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${vantix_runtime_package})
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_LIB_DESCRIPTION
"C++17 library for host identity and running commands
${vantix_description_body}
This package holds the shared library, libvantix.so.${vantix_soversion}.")
  # The shlibs file tells dpkg-shlibdeps what a program built against
  # libvantix.so.N needs: this version or a later one, as the later versions
  # with the same SONAME keep its ABI (scripts/check-abi). The trigger has
  # ldconfig update its cache once for all the packages of a dpkg run.
  file(WRITE ${vantix_deb_dir}/lib/shlibs
    "libvantix ${vantix_soversion} ${vantix_runtime_package} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${vantix_deb_dir}/lib/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${vantix_deb_dir}/lib/shlibs ${vantix_deb_dir}/lib/triggers)
  # CPack's own dpkg-shlibdeps run (SHLIBDEPS, GENERATE_SHLIBS) would add
  # postinst and postrm scripts that call ldconfig themselves, which Debian
  # has replaced by the trigger. So cpack runs dpkg-shlibdeps on the built
  # library here, before it packs, and the runtime package depends on what
  # that finds (libc6, libgcc-s1, libssl3, libstdc++6).
  string(CONFIGURE [[
    if(CPACK_GENERATOR STREQUAL "DEB")
      set(dir "@vantix_deb_dir@/lib/shlibdeps")
      file(REMOVE_RECURSE "${dir}")
      file(WRITE "${dir}/debian/control" "")
      execute_process(COMMAND dpkg-shlibdeps -O "$<TARGET_FILE:vantix>"
        WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status
        OUTPUT_VARIABLE out ERROR_VARIABLE err)
      # It warns that the library is not below debian/<package>/.
      string(REGEX REPLACE "[^\n]*should already be installed in their package's directory\n?"
        "" err "${err}")
      if(NOT status EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps on $<TARGET_FILE_NAME:vantix> failed (${status}): ${err}")
      endif()
      if(err)
        message(WARNING "dpkg-shlibdeps: ${err}")
      endif()
      set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
    endif()
  ]] vantix_cpack_project @ONLY)
  file(GENERATE OUTPUT ${vantix_deb_dir}/cpack-project.cmake CONTENT "${vantix_cpack_project}")
  set(CPACK_PROJECT_CONFIG_FILE ${vantix_deb_dir}/cpack-project.cmake)
endif()

include(CPack)
