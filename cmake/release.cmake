# Release builds (scripts/release, make release). Included from the top-level
# CMakeLists.txt once the program target exists.

# The release binaries must run on whatever distribution an operator's laptop,
# bastion host or CI runner has. libstdc++ and libgcc are linked into the
# program so that it needs only the C library (plus libcurl, opened on demand)
# and the baseline is glibc's alone, not that of the GCC 12 runtime, which
# older distributions do not ship.
option(YORLIX_STATIC_RUNTIME "Link libstdc++ and libgcc statically" OFF)
if(YORLIX_STATIC_RUNTIME)
  # --gc-sections keeps out the parts of libstdc++.a that nothing of ours
  # reaches: its copy-on-write string instantiations would otherwise pull in
  # std::random_device and with it arc4random, raising the baseline to glibc
  # 2.36 for code the program never runs.
  target_link_options(yorlix-apm-agent PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
endif()

# Debian's name for the target's architecture, for the package and tarball
# names; CMAKE_SYSTEM_PROCESSOR is the toolchain's (uname -m style) name.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(YORLIX_RPM_ARCH aarch64)
  set(YORLIX_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(YORLIX_RPM_ARCH x86_64)
  set(YORLIX_DEB_ARCH amd64)
else()
  set(YORLIX_RPM_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(YORLIX_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
