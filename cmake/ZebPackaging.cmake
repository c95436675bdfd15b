# Debian packages through CPack (scripts/package drives it):
#   libzeb1     the shared libraries (SONAME 1): libzeb, libzebx, libvorn, librix
#               and libzeb-testing
#   libzeb-dev  headers, the CMake package, zeb.pc, zebx.pc and the .so links
#   zeb-settingsd  the daemon with its systemd units and man page
#   zeb-settings   the client with its man page and bash completion
# Each package carries its copyright file and changelog, as Debian asks.
set(ZEB_PACKAGE_MAINTAINER "zeb developers <zeb-devel@lists.example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(_zeb_packages runtime:libzeb1 dev:libzeb-dev daemon:zeb-settingsd cli:zeb-settings)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
# gzip -9n: no name or time stamp, so the packages build reproducibly.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(zeb_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(entry IN LISTS _zeb_packages)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 component)
  list(GET parts 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeb)
set(CPACK_PACKAGE_VENDOR "zeb developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZEB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev daemon cli)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon and client link the libraries of this very build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/src/zebx ${PROJECT_BINARY_DIR}/runtime/vorn
  ${PROJECT_BINARY_DIR}/runtime/rix
  ${PROJECT_BINARY_DIR}/runtime/testing)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The ldconfig trigger: the dynamic linker's cache learns of the libraries.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libzeb1.triggers
  ${PROJECT_BINARY_DIR}/packaging/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The libraries' own packages, at this very version.
set(_zeb_runtime_dep "libzeb1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_zeb_runtime_dep}")
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "${_zeb_runtime_dep}")
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${_zeb_runtime_dep}")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "settings service over a message-based IPC runtime - libraries
The zeb libraries let processes on one machine share a settings service:
libzeb (the settings interfaces), libvorn (the IPC runtime over Unix sockets),
librix (diagnostics) and libzeb-testing (seams for applications' tests).")
set(CPACK_COMPONENT_DEV_DESCRIPTION "settings service over a message-based IPC runtime - development files
Headers, the CMake package (find_package(zeb)) and the pkg-config file zeb.pc
for programs that use the zeb settings service. C++17 or later.")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "settings service over a message-based IPC runtime - daemon
zeb-settingsd serves settings domains to zeb clients over a Unix socket and
keeps them in an SQLite database. It comes with socket-activated systemd
units, system and user.")
set(CPACK_COMPONENT_CLI_DESCRIPTION "settings service over a message-based IPC runtime - client
zeb-settings reads and writes the settings of a running zeb-settingsd and
lists the possible values its schema declares.")
include(CPack)
