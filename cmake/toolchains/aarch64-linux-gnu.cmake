# Linux arm64 with Debian's cross compiler (g++-aarch64-linux-gnu). The
# libraries and headers of the target come through multiarch
# (libcurl4-openssl-dev:arm64 puts them under */aarch64-linux-gnu), next to
# the build machine's own, so no separate sysroot is involved.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Programs run on the build machine; libraries and headers must be the
# target's. Architecture-independent packages (nlohmann-json's CMake files
# under /usr/share) stay visible because the root path is the whole machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindCURL asks pkg-config first, which would answer with the build
# machine's libcurl; point it at the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
