# Cross build for arm64 (aarch64) with Debian's cross compilers
# (crossbuild-essential-arm64) against an arm64 Debian root used as the
# sysroot: headers, libraries and pkg-config files all come from there, never
# from the build machine. tools/cross-test.sh makes such a root with
# mmdebstrap and passes it in:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DVAULTLINE_ARM64_SYSROOT=/path/to/arm64-root
#
# Test programs run under qemu-user (qemu-user-static) with the same root as
# the prefix for the dynamic loader and every absolute path the program opens
# that exists there, so /usr/lib/softhsm/libsofthsm2.so is the arm64 module
# while /tmp, /etc/passwd and the build tree stay the build machine's.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# The toolchain file is read again for every try_compile project: hand the
# sysroot on through the environment as well as the cache.
if(NOT VAULTLINE_ARM64_SYSROOT AND DEFINED ENV{VAULTLINE_ARM64_SYSROOT})
  set(VAULTLINE_ARM64_SYSROOT "$ENV{VAULTLINE_ARM64_SYSROOT}")
endif()
if(NOT VAULTLINE_ARM64_SYSROOT)
  message(FATAL_ERROR "Set VAULTLINE_ARM64_SYSROOT to an arm64 Debian root (tools/cross-test.sh arm64 makes one)")
endif()
if(NOT EXISTS "${VAULTLINE_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "${VAULTLINE_ARM64_SYSROOT} is not an arm64 Debian root with libc6-dev")
endif()
set(VAULTLINE_ARM64_SYSROOT "${VAULTLINE_ARM64_SYSROOT}" CACHE PATH "arm64 Debian root the cross build uses")
set(ENV{VAULTLINE_ARM64_SYSROOT} "${VAULTLINE_ARM64_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VAULTLINE_ARM64_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${VAULTLINE_ARM64_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (node, openssl, certutil) are the build machine's; headers,
# libraries and CMake package files only the sysroot's.
set(CMAKE_FIND_ROOT_PATH "${VAULTLINE_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (jsoncpp, Botan 2) reads only the sysroot's .pc files and
# prefixes the paths they name with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VAULTLINE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VAULTLINE_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VAULTLINE_ARM64_SYSROOT}")

# qemu-user takes its prefix from QEMU_LD_PREFIX as from -L; set through the
# environment it also reaches the arm64 programs a test starts in turn (the
# softskf tool, through sh), which the kernel hands to qemu by binfmt_misc.
find_program(VAULTLINE_QEMU_AARCH64 qemu-aarch64-static)
if(VAULTLINE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "/usr/bin/env;QEMU_LD_PREFIX=${VAULTLINE_ARM64_SYSROOT};${VAULTLINE_QEMU_AARCH64};-L;${VAULTLINE_ARM64_SYSROOT}")
endif()
