# A firmware team's own toolchain file, as an SDK ships it beside its bin/
# and sysroot/: the compilers and the sysroot, nothing of how the updater is
# built (the project's options decide that). The board test lays out such an
# SDK (tests/board/sdk-test).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
get_filename_component(sdk ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(CMAKE_C_COMPILER ${sdk}/bin/armv7-vendor-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER ${sdk}/bin/armv7-vendor-linux-gnueabihf-g++)
set(CMAKE_SYSROOT ${sdk}/sysroot)
# The sysroot's libraries are in Debian's multiarch folders.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Vendors' files commonly set a release optimisation of their own.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O3")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O3")
