# Install rules and the Debian package. Included from the top-level
# CMakeLists.txt after the program target exists.

include(GNUInstallDirs)

set(YORLIX_PACKAGE_MAINTAINER "Yorlix APM Agent Maintainers <apm-agent@yorlix.example>"
  CACHE STRING "Maintainer field of the Debian package and its changelog")

# Debian wants 0755 directories whatever the builder's umask is.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# Man pages and changelogs ship compressed. "-n" leaves the name and time
# stamp out of the gzip header, so rebuilding gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_pkg_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
# The page carries @PROJECT_VERSION@ where the version goes.
set(_man_src ${_pkg_dir}/yorlix-apm-agent.1)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/yorlix-apm-agent.1 ${_man_src} @ONLY)
set(_man_gz ${_pkg_dir}/yorlix-apm-agent.1.gz)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog.in
  ${_pkg_dir}/changelog @ONLY)
set(_changelog_gz ${_pkg_dir}/changelog.gz)
add_custom_command(
  OUTPUT ${_man_gz} ${_changelog_gz}
  COMMAND sh -c "${GZIP_EXECUTABLE} -9 -n -c \"$1\" > \"$2\"" sh ${_man_src} ${_man_gz}
  COMMAND sh -c "${GZIP_EXECUTABLE} -9 -n -c \"$1\" > \"$2\"" sh ${_pkg_dir}/changelog ${_changelog_gz}
  DEPENDS ${_man_src} ${_pkg_dir}/changelog
  VERBATIM)
add_custom_target(yorlix-apm-agent-docs ALL DEPENDS ${_man_gz} ${_changelog_gz})

# Full RELRO: the program holds gateway credentials, and an operator host
# tool gains nothing from lazy binding.
target_link_options(yorlix-apm-agent PRIVATE LINKER:-z,relro LINKER:-z,now)

install(TARGETS yorlix-apm-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completions/yorlix-apm-agent.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME yorlix-apm-agent)
include(cmake/completions.cmake)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright ${_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/yorlix-apm-agent)

# cpack and the install target would otherwise rebuild the whole tree, unit
# tests included, before packaging; the top-level Makefile builds first, and
# the packaging test must not rebuild a tree that other tests are running from.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yorlix-apm-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${YORLIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "deploy the Yorlix APM agent into a Kubernetes cluster")
# CPack puts the summary in front of this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "yorlix-apm-agent installs an OpenTelemetry Collector into the cluster that
kubectl reaches. The collector receives traces, metrics and logs from
instrumented applications over OTLP, stamps them with the cluster name and
the organizational unit, and forwards them to the central Yorlix gateway
collector. The gateway token is given directly or obtained from an API key
pair.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${YORLIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time, and only for a key exchange, so
# dpkg-shlibdeps no longer finds it among the linked libraries (the
# program's .note.dlopen names it too). A deployment with a token never
# needs it, so it is recommended rather than required: the package installs
# where libcurl is older (Ubuntu 20.04 has 7.68) or absent, and a key
# exchange there fails with a line naming what to install. 7.74 (Debian 11)
# is the oldest release the exchange is tried with; options newer than that
# are set only where libcurl knows them.
# The program is useless without kubectl, but the operator may have it from
# a vendor download rather than a package, so it cannot be a hard dependency
# either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kubectl | kubernetes-client, libcurl4 (>= 7.74)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The RPM, the per-generator settings and the target architecture of a cross
# build (make release).
include(cmake/packaging-rpm.cmake)

include(CPack)
