# The board's own instruction set: 32-bit ARMv5TE, soft float, with Debian's armel cross
# compiler. The cross compiler brings its own libc under /usr/arm-linux-gnueabi; the target's
# other libraries are Debian's :armel packages unpacked (dpkg -x) into a sysroot,
# build-armel/sysroot by default (scripts/cross.sh makes it): the mirror's security updates
# carry no armel, so its -dev packages cannot be installed beside the host's through multiarch.
# Programs run under qemu-arm with an ARMv5TE core (XScale, as the board's), so an instruction
# newer than the board's traps.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(NOT TARVEX_SYSROOT)
  if(DEFINED ENV{TARVEX_SYSROOT})
    set(TARVEX_SYSROOT $ENV{TARVEX_SYSROOT})
  else()
    get_filename_component(TARVEX_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build-armel/sysroot
      ABSOLUTE)
  endif()
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_SYSROOT)
set(_libdir ${TARVEX_SYSROOT}/usr/lib/arm-linux-gnueabi)

# -Wno-psabi: everything is built by this one compiler, GCC's note on the parameter-passing
# change of 7.1 does not apply. Not CMAKE_SYSROOT: that would hide the cross compiler's libc.
set(_flags "-march=armv5te -mfloat-abi=soft -Wno-psabi -isystem ${TARVEX_SYSROOT}/usr/include/arm-linux-gnueabi -isystem ${TARVEX_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")
set(_link "-L${_libdir} -L${TARVEX_SYSROOT}/lib/arm-linux-gnueabi -Wl,-rpath-link,${_libdir}:${TARVEX_SYSROOT}/lib/arm-linux-gnueabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
# Programs built here find the unpacked libraries at run time.
set(CMAKE_BUILD_RPATH ${_libdir} ${TARVEX_SYSROOT}/lib/arm-linux-gnueabi)

set(CMAKE_FIND_ROOT_PATH ${TARVEX_SYSROOT} /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${_libdir}/pkgconfig:${TARVEX_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TARVEX_SYSROOT})

# The cross compiler's loader and libc live under /usr/arm-linux-gnueabi; pxa255 is an
# ARMv5TE XScale core without VFP.
find_program(TARVEX_QEMU NAMES qemu-arm-static qemu-arm)
if(TARVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_QEMU} -cpu pxa255 -L /usr/arm-linux-gnueabi)
endif()
