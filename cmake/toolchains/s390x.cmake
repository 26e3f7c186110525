# 64-bit big-endian s390x with Debian's cross compiler: it stands in for the board's
# big-endian ARM (same byte order). The cross compiler brings its own libc under
# /usr/s390x-linux-gnu; the target's other libraries are unpacked (dpkg -x) into a
# sysroot, build-s390x/sysroot by default (scripts/cross.sh makes it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

if(NOT TARVEX_SYSROOT)
  if(DEFINED ENV{TARVEX_SYSROOT})
    set(TARVEX_SYSROOT $ENV{TARVEX_SYSROOT})
  else()
    get_filename_component(TARVEX_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build-s390x/sysroot
      ABSOLUTE)
  endif()
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_SYSROOT)
set(_libdir ${TARVEX_SYSROOT}/usr/lib/s390x-linux-gnu)

# Not CMAKE_SYSROOT: that would hide the cross compiler's own libc.
set(_inc "-isystem ${TARVEX_SYSROOT}/usr/include/s390x-linux-gnu -isystem ${TARVEX_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_inc}")
set(_link "-L${_libdir} -L${TARVEX_SYSROOT}/lib/s390x-linux-gnu -Wl,-rpath-link,${_libdir}:${TARVEX_SYSROOT}/lib/s390x-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
# Programs built here find the unpacked libraries at run time.
set(CMAKE_BUILD_RPATH ${_libdir} ${TARVEX_SYSROOT}/lib/s390x-linux-gnu)

set(CMAKE_FIND_ROOT_PATH ${TARVEX_SYSROOT} /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${_libdir}/pkgconfig:${TARVEX_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TARVEX_SYSROOT})

# The cross compiler's loader and libc live under /usr/s390x-linux-gnu.
find_program(TARVEX_QEMU NAMES qemu-s390x-static qemu-s390x)
if(TARVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU} -L /usr/s390x-linux-gnu)
endif()
