# The device: 32-bit ARM (armhf), Debian's arm-linux-gnueabihf cross compiler.
# The armhf libraries are not installed on the machine; scripts/armhf-deps
# unpacks them (and builds libcurl) into UPDATE_ARMHF_DEPS.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

if(NOT UPDATE_ARMHF_DEPS)
  if(DEFINED ENV{UPDATE_ARMHF_DEPS})
    set(UPDATE_ARMHF_DEPS $ENV{UPDATE_ARMHF_DEPS})
  else()
    set(UPDATE_ARMHF_DEPS /var/cache/update-armhf)
  endif()
endif()
set(UPDATE_ARMHF_DEPS ${UPDATE_ARMHF_DEPS} CACHE PATH "Unpacked armhf libraries, libcurl, kernel and BusyBox")
set(UPDATE_ARMHF_SYSROOT ${UPDATE_ARMHF_DEPS}/sysroot)
# try_compile projects see the same places.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATE_ARMHF_DEPS)

set(CMAKE_FIND_ROOT_PATH ${UPDATE_ARMHF_SYSROOT} /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the device program is one static executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(ENV{PKG_CONFIG_LIBDIR} ${UPDATE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${UPDATE_ARMHF_SYSROOT}/usr/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${UPDATE_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# 64-bit file offsets for images and packages beyond 2 GiB; sections per
# function so that the static link drops what nothing calls; -Wno-psabi hides
# GCC's note on an ABI change of GCC 7 that concerns no interface here.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -ffunction-sections -fdata-sections -Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
