# Install step of the relink kit (component relink-kit): every object and
# static library the updater's link took, except those of glibc and of the
# compiler's runtime, with the command that links them again in the same
# order. glibc's LGPL asks that a user can relink the static updater against
# a changed glibc; the toolchain that relinks brings its own glibc, libstdc++
# and libgcc. UPDATE_KIT_* come from the install(CODE) before this script.
if(IS_ABSOLUTE "${UPDATE_KIT_DIR}")
  set(kit "$ENV{DESTDIR}${UPDATE_KIT_DIR}")
else()
  set(kit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${UPDATE_KIT_DIR}")
endif()
set(toolchain_inputs "^(crt[0-9a-zA-Z]*\\.o|lib(c|m|pthread|dl|rt|resolv|util|atomic|stdc\\+\\+|supc\\+\\+|gcc|gcc_eh|gcc_s)\\.a)$")

file(STRINGS "${UPDATE_KIT_MAP}" loads REGEX "^LOAD ")
set(objects "")
set(archives "")
file(REMOVE_RECURSE "${kit}")
file(MAKE_DIRECTORY "${kit}/obj" "${kit}/lib")
foreach(line ${loads})
  string(REGEX REPLACE "^LOAD " "" path "${line}")
  if(path STREQUAL "linker stubs")
    continue()
  endif()
  get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${UPDATE_KIT_BUILD}")
  get_filename_component(name "${path}" NAME)
  if(name MATCHES "${toolchain_inputs}")
    continue()
  endif()
  if(name MATCHES "\\.o$")
    set(dir obj)
    list(APPEND objects "\"$kit/obj/${name}\"")
  else()
    set(dir lib)
    list(APPEND archives "\"$kit/lib/${name}\"")
  endif()
  if(EXISTS "${kit}/${dir}/${name}")
    message(FATAL_ERROR "relink kit: two inputs named ${name}")
  endif()
  file(COPY "${path}" DESTINATION "${kit}/${dir}")
  message(STATUS "Installing: ${kit}/${dir}/${name}")
endforeach()
list(JOIN objects " " objects)
list(JOIN archives " " archives)
get_filename_component(cxx "${UPDATE_KIT_CXX}" NAME)
file(WRITE "${kit}/relink.sh" "#!/bin/sh
# Links the updater ${UPDATE_KIT_VERSION} again from the objects and libraries beside
# this script, in the order of the original link. CXX is the C++ compiler of
# the toolchain whose glibc, libstdc++ and libgcc the new updater takes.
set -e
kit=$(dirname \"$0\")
\${CXX:-${cxx}} -static -Wl,--gc-sections -o \"\${1:-update}\" ${objects} ${archives}
")
file(CHMOD "${kit}/relink.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(WRITE "${kit}/README" "Relink kit of the updater ${UPDATE_KIT_VERSION}

The updater is linked statically with the GNU C Library, which is under the
LGPL 2.1: you may change glibc and link the updater again with your version.
obj/ holds the updater's own objects, lib/ its static libraries and those of
libcurl, mbedTLS, Mini-XML and zlib it was linked with (THIRD-PARTY-NOTICES
names them). Your toolchain brings glibc, libstdc++ and libgcc:

    CXX=arm-linux-gnueabihf-g++ ./relink.sh update

writes update in the current directory, linked in the order of the original link. Strip it
(arm-linux-gnueabihf-strip --strip-all update) as the build does.
")
message(STATUS "Installing: ${kit}/relink.sh")
