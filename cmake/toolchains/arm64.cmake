# Cross build for 64-bit ARM Linux (Raspberry Pi OS, Debian arm64) on a
# Debian host with multiarch: the :arm64 development packages live beside
# the host's in /usr (lib/aarch64-linux-gnu, include/aarch64-linux-gnu), so
# there is no separate sysroot. scripts/deps.sh arm64 installs what it needs.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages of the target only; programs (moc,
# rcc, uic, pkg-config, gzip) of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)

# The host's pkg-config, reading only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Qt 6 wants to be told where the host's Qt is when it is cross-compiled:
# its code generators are taken from there. On Debian they are one set of
# binaries for every architecture of the machine (qt6-base-dev-tools, of the
# host's architecture), in /usr/lib/qt6/libexec.
set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host's Qt (moc, rcc, uic)")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake
    CACHE PATH "CMake packages of the host's Qt")

# CTest runs the target's programs through the emulator. The :arm64 C
# library's loader (/lib/ld-linux-aarch64.so.1) and the cache of ldconfig
# find the :arm64 libraries in /usr/lib/aarch64-linux-gnu by themselves.
find_program(KORVANE_QEMU_AARCH64 qemu-aarch64-static)
if(KORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_QEMU_AARCH64})
endif()
