# cmake -DFILE=PATH -DLINK=static|dynamic -P report-size.cmake: the stripped size of the device's updater.
file(SIZE ${FILE} bytes)
math(EXPR kib "(${bytes} + 512) / 1024")
math(EXPR limit "1677722") # 1.6 MiB
if(bytes GREATER limit)
  set(verdict "over the 1.6 MiB target")
else()
  set(verdict "within the 1.6 MiB target")
endif()
message(STATUS "update (armhf, ${LINK}, stripped): ${bytes} bytes (${kib} KiB), ${verdict}")
