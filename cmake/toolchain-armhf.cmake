# The device: 32-bit ARM (armhf). Only where the compiler and the target's
# files are; how the updater is built (static, section garbage collection,
# -O2, 64-bit offsets, stripped) is the project's (UPDATE_DEVICE_BUILD,
# UPDATE_STATIC). Each setting is a cache variable, else an environment
# variable of the same name, else Debian's:
#   UPDATE_CROSS_PREFIX  the compilers' prefix, default arm-linux-gnueabihf-
#                        (Debian's cross compiler); /opt/sdk/bin/armv7-...- for
#                        an SDK. A -DCMAKE_C_COMPILER/-DCMAKE_CXX_COMPILER wins.
#   UPDATE_SYSROOT       CMAKE_SYSROOT, where the libraries the updater links are
#                        found (CMake packages, pkg-config, headers, archives);
#                        default UPDATE_ARMHF_DEPS/sysroot, which scripts/armhf-deps
#                        prepares. A -DCMAKE_SYSROOT wins. Debian's compiler
#                        keeps its own C library (/usr/arm-linux-gnueabihf).
#   UPDATE_ARMHF_DEPS    scripts/armhf-deps' folder (default /var/cache/update-armhf):
#                        the sysroot, and the kernel the board's module is built for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# update_setting(VAR DEFAULT TYPE DOC): VAR from the cache, the environment or DEFAULT.
macro(update_setting var default type doc)
  if("${${var}}" STREQUAL "")
    if(NOT "$ENV{${var}}" STREQUAL "")
      set(${var} "$ENV{${var}}")
    else()
      set(${var} "${default}")
    endif()
  endif()
  set(${var} "${${var}}" CACHE ${type} "${doc}")
endmacro()
update_setting(UPDATE_CROSS_PREFIX arm-linux-gnueabihf- STRING "Prefix of the cross compiler's programs")
update_setting(UPDATE_ARMHF_DEPS /var/cache/update-armhf PATH "scripts/armhf-deps' folder: sysroot, kernel, BusyBox")
if("${CMAKE_SYSROOT}" STREQUAL "")
  update_setting(UPDATE_SYSROOT ${UPDATE_ARMHF_DEPS}/sysroot PATH "The target's libraries (CMAKE_SYSROOT)")
  set(CMAKE_SYSROOT ${UPDATE_SYSROOT})
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATE_CROSS_PREFIX UPDATE_ARMHF_DEPS UPDATE_SYSROOT)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${UPDATE_CROSS_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${UPDATE_CROSS_PREFIX}g++)
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
