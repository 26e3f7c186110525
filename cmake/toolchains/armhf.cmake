# 32-bit little-endian ARM (hard float) with Debian's cross compiler; the target's
# libraries come from Debian multiarch (:armhf) under /usr/lib/arm-linux-gnueabihf.
# Programs run under qemu-arm through the host's armhf loader and libc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Everything is built by this one compiler: GCC's note on the parameter-passing change of
# 7.1 does not apply.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(TARVEX_QEMU NAMES qemu-arm-static qemu-arm)
if(TARVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU})
endif()
