# Cross build for arm64 Linux with Debian's cross compiler and multiarch
# :arm64 libraries (scripts/run-arm64 installs both):
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# When qemu-user-static is there, CTest runs the tests under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs are the build machine's; headers, libraries and packages come
# from the arm64 side only (the cross compiler's root and multiarch paths).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(VANTIX_QEMU_AARCH64 qemu-aarch64-static)
if(VANTIX_QEMU_AARCH64)
  # Programs load the multiarch :arm64 libraries. (qemu's -L prefix is not
  # used: with it, qemu 7.2 hangs in the child of a fork.)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTIX_QEMU_AARCH64})
endif()
