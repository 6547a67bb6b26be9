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

# The headers, spelled out in GCC's own order: the C++ library's, GCC's
# own, then the root's C library. Left to itself, the native compiler looks
# for its C++ headers below the sysroot, and the cross compiler reads the C
# library headers of Debian 12's libc6-dev-arm64-cross before the root's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL YORLIX_TARGET)
  set(_cxx_include /usr/include/c++/12)
  set(_cxx_target_include /usr/include/${_triplet}/c++/12)
else()
  set(_cxx_include /usr/${_triplet}/include/c++/12)
  set(_cxx_target_include ${_cxx_include}/${_triplet})
endif()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${_cxx_include} -isystem ${_cxx_target_include}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${_cxx_include}/backward -isystem ${_gcc_include}")
string(APPEND CMAKE_CXX_FLAGS_INIT
       " -isystem ${YORLIX_SYSROOT}/usr/include/${_triplet} -isystem ${YORLIX_SYSROOT}/usr/include")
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
