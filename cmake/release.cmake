# Release builds (scripts/release, make release). Included from the top-level
# CMakeLists.txt once the program target exists.

# The release binaries must run on whatever distribution an operator's laptop,
# bastion host or CI runner has. They are built against an old C library
# (cmake/toolchains/debian11-sysroot.cmake), and libstdc++ is linked into the
# program, as the GCC 12 runtime is newer than older distributions ship.
# libgcc stays shared: every glibc system has libgcc_s.so.1, and the static
# unwinder of GCC 12 needs glibc 2.35 (_dl_find_object).
option(YORLIX_STATIC_RUNTIME "Link libstdc++ statically" OFF)
if(YORLIX_STATIC_RUNTIME)
  # --gc-sections keeps out the parts of libstdc++.a that nothing of ours
  # reaches: its copy-on-write string instantiations would otherwise pull in
  # std::random_device and with it arc4random, raising the baseline to glibc
  # 2.36 for code the program never runs.
  target_link_options(yorlix-apm-agent PRIVATE -static-libstdc++ -shared-libgcc -Wl,--gc-sections)
  # The static libstdc++ was built against a newer C library than the one
  # we may link with; src/libc_single_threaded.cpp stands in for what that
  # one lacks.
  include(CheckCXXSymbolExists)
  check_cxx_symbol_exists(__libc_single_threaded sys/single_threaded.h YORLIX_HAVE_LIBC_SINGLE_THREADED)
  if(NOT YORLIX_HAVE_LIBC_SINGLE_THREADED)
    target_sources(yorlix-apm-agent PRIVATE src/libc_single_threaded.cpp)
  endif()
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
