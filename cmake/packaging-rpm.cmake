# The RPM beside the .deb, and what differs between CPack's generators.
# Included from packaging.cmake before include(CPack).

# A cross build (make release's arm64) packages for its target, not for the
# machine it runs on; release.cmake maps the processor to each family's name.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${YORLIX_DEB_ARCH})
endif()

# cpack -G RPM; make package stays with the .deb alone.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${YORLIX_RPM_ARCH})
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_VENDOR "Yorlix")
# Debian's synopsis starts in lower case, RPM's summary with a capital.
set(CPACK_RPM_PACKAGE_SUMMARY "Deploy the Yorlix APM agent into a Kubernetes cluster")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# rpmbuild finds the C library among the linked libraries itself. libcurl is
# opened at run time, and only for a key exchange, so it is a weak
# dependency (below, with kubectl); any package that provides the soname
# will do (libcurl, libcurl-minimal, SUSE's libcurl4).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/changelog.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/rpm-changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/rpm-changelog)
# Only the package's own folders: /usr, /usr/bin and the like belong to the
# filesystem package.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/zsh /usr/share/zsh/site-functions
  /usr/share/fish /usr/share/fish/vendor_completions.d)
# CPack has no variable for weak dependencies or the packager, so those tags
# go in with the spec's definitions. The rest makes two builds of one commit give the same
# bytes: build time and host fixed, gzip (no thread-dependent xz), and every
# file's time set to SOURCE_DATE_EPOCH (clamping alone would keep the time of
# a source file older than the commit). That replaces rpmbuild's own
# post-install pass: CPack has already stripped the program with the target's
# strip and compressed the manual page, and the pass would run the build
# machine's strip over an arm64 binary. No debuginfo package, no build-id
# links.
set(CPACK_RPM_SPEC_MORE_DEFINE "Recommends: kubectl
Recommends: libcurl.so.4()(64bit)
Packager: ${YORLIX_PACKAGE_MAINTAINER}
%define _buildhost reproducible
%define source_date_epoch_from_changelog 0
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_epoch 1
%define _binary_payload w9.gzdio
%define __os_install_post find %{buildroot} -exec touch -h -d @$SOURCE_DATE_EPOCH {} +
%define _build_id_links none")

# Settings that differ per generator, read by cpack for each one.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-project.cmake)
