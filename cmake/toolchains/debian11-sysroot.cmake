# The release build: GCC 12 against a root holding Debian 11's C library
# (scripts/release-sysroot), so the program needs no newer glibc than 2.31.
# Set YORLIX_SYSROOT to that root and YORLIX_TARGET to x86_64 or aarch64
# (the cross compiler, g++-aarch64-linux-gnu).
set(YORLIX_SYSROOT "" CACHE PATH "Root with the target's Debian 11 C library")
set(YORLIX_TARGET x86_64 CACHE STRING "x86_64 or aarch64")
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES YORLIX_SYSROOT YORLIX_TARGET)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${YORLIX_TARGET})
set(_triplet ${YORLIX_TARGET}-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_SYSROOT ${YORLIX_SYSROOT})
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)

# Debian's native GCC looks for its C++ headers below the sysroot, where
# the cross compiler looks beside itself; name them for the native one.
if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL YORLIX_TARGET)
  set(CMAKE_CXX_FLAGS_INIT
      "-isystem /usr/include/c++/12 -isystem /usr/include/${_triplet}/c++/12 -isystem /usr/include/c++/12/backward")
endif()
# -B: the start files (crt1.o) of the root, not of this machine. -L: the
# root's libraries ahead of any the compiler knows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-B ${YORLIX_SYSROOT}/usr/lib/${_triplet} -L ${YORLIX_SYSROOT}/usr/lib/${_triplet} -L ${YORLIX_SYSROOT}/lib/${_triplet}")
# Before glibc 2.34 the threads live in a library of their own.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread")

# Programs run on the build machine; libraries and headers are the root's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${YORLIX_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${YORLIX_SYSROOT}/usr/lib/${_triplet}/pkgconfig:${YORLIX_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
