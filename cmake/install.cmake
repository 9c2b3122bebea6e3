# cmake --install with DESTDIR lays out a root file system (the device
# build: prefix /usr, the updater, the key's directory, the docs) or the host
# tool (update-pack, its man page, the docs). Included by the top-level
# CMakeLists.txt once its programs are defined.
# A device build installs into a root file system: /usr unless set. Once per
# build tree (trees made before this file had /usr/local), so that a prefix
# given later stays.
if(UPDATE_DEVICE_BUILD AND NOT UPDATE_DEVICE_PREFIX_CHOSEN)
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix: /usr on the device's root file system" FORCE)
  endif()
  set(UPDATE_DEVICE_PREFIX_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)

# The updater picks its applet from its first argument, not from the name it
# was started by (the partition writer runs "/tmp/busybox flashcp ..."), so a
# plain link named flashcp would start an update. The "links" are therefore
# two-line scripts that pass the applet's name on. Off by default: the image's
# BusyBox or mtd-utils usually has its own flashcp and flash_eraseall there,
# with other options, and the updater does not need them.
option(UPDATE_INSTALL_APPLET_LINKS "Install flashcp and flash_eraseall that run the updater's applets" OFF)
# glibc (LGPL-2.1) is linked statically: whoever ships the updater offers the
# objects to relink it against a changed glibc. Off by default, so that the
# objects never land in the device's image unasked; either way
# "cmake --install DIR --component relink-kit --prefix OFFER" installs them alone.
option(UPDATE_INSTALL_RELINK_KIT "Install the updater's objects and libraries to relink it" OFF)
set(UPDATE_RELINK_KIT_DIR ${CMAKE_INSTALL_DATADIR}/update/relink-kit CACHE STRING
  "Where the relink kit goes, under the prefix")

set(UPDATE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/update)
set(UPDATE_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# THIRD-PARTY-NOTICES of program, from its link map and the lock; made with
# each link, so it names what this build put in, at the versions it used.
function(update_notices program title)
  set(map ${PROJECT_BINARY_DIR}/${program}.map)
  get_target_property(options ${program} LINK_OPTIONS)
  if(NOT "${options}" MATCHES "-Map=${map}")
    target_link_options(${program} PRIVATE -Wl,-Map=${map})
  endif()
  set(args --map ${map} --program ${title} --build ${PROJECT_BINARY_DIR} --out ${UPDATE_NOTICES})
  set(lock ${PROJECT_SOURCE_DIR}/scripts/deps/armhf.lock)
  if(UPDATE_DEVICE_BUILD)
    foreach(dir ${UPDATE_ARMHF_DEPS} ${CMAKE_SYSROOT})
      list(APPEND args --deps ${dir})
    endforeach()
    if(EXISTS ${lock})
      list(APPEND args --lock ${lock})
      set(lock_dep ${lock})
    endif()
  endif()
  add_custom_command(OUTPUT ${UPDATE_NOTICES}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/notices ${args}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/scripts/notices ${lock_dep}
    COMMENT "THIRD-PARTY-NOTICES of ${program}" VERBATIM)
  add_custom_target(notices ALL DEPENDS ${UPDATE_NOTICES})
endfunction()

install(FILES LICENSE README.md ${UPDATE_NOTICES} DESTINATION ${UPDATE_DOC_DIR})

if(UPDATE_DEVICE_BUILD)
  update_notices(update "update, the updater (static, ${CMAKE_SYSTEM_PROCESSOR})")
  install(TARGETS update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/device-interfaces.md docs/exit-status.md DESTINATION ${UPDATE_DOC_DIR})
  # The package key is the vendor's: the image gets its directory, where the
  # updater looks (UPDATE_PACKAGE_KEY), and a note of what goes there.
  get_filename_component(key_dir ${UPDATE_PACKAGE_KEY} DIRECTORY)
  get_filename_component(key_name ${UPDATE_PACKAGE_KEY} NAME)
  configure_file(docs/package-key.README.in ${PROJECT_BINARY_DIR}/package-key.README @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package-key.README DESTINATION ${key_dir} RENAME README)

  if(NOT UPDATE_INSTALL_APPLET_LINKS)
    set(applets_excluded EXCLUDE_FROM_ALL)
  endif()
  foreach(applet flashcp flash_eraseall)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/applets/${applet} CONTENT
"#!/bin/sh
# ${applet} of the updater, which takes the applet's name as its first argument.
exec ${CMAKE_INSTALL_FULL_BINDIR}/update ${applet} \"$@\"
")
    install(PROGRAMS ${PROJECT_BINARY_DIR}/applets/${applet} DESTINATION ${CMAKE_INSTALL_SBINDIR}
            COMPONENT applets ${applets_excluded})
  endforeach()

  if(NOT UPDATE_INSTALL_RELINK_KIT)
    set(kit_excluded EXCLUDE_FROM_ALL)
  endif()
  install(CODE "set(UPDATE_KIT_MAP \"${PROJECT_BINARY_DIR}/update.map\")
set(UPDATE_KIT_BUILD \"${PROJECT_BINARY_DIR}\")
set(UPDATE_KIT_DIR \"${UPDATE_RELINK_KIT_DIR}\")
set(UPDATE_KIT_CXX \"${CMAKE_CXX_COMPILER}\")
set(UPDATE_KIT_VERSION \"${PROJECT_VERSION}\")"
    COMPONENT relink-kit ${kit_excluded})
  install(SCRIPT cmake/relink-kit.cmake COMPONENT relink-kit ${kit_excluded})
elseif(TARGET update-pack)
  update_notices(update-pack "update-pack, the host tool")
  install(TARGETS update-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/update-pack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/update-pack.md docs/signing.md DESTINATION ${UPDATE_DOC_DIR})
endif()
