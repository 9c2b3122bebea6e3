# The device build (UPDATE_DEVICE_BUILD): the updater as the device runs it,
# stripped, statically linked unless UPDATE_STATIC is off, and the programs
# of the emulated board.
if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "UPDATE_DEVICE_BUILD is for the cross build: cmake --preset armhf")
endif()

# The link map tells what each library adds (bench/armhf_size.py reads it).
target_link_options(update PRIVATE -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/update.map)
add_custom_command(TARGET update POST_BUILD
  COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:update>
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:update> -DLINK=$<IF:$<BOOL:${UPDATE_STATIC}>,static,dynamic>
    -P ${PROJECT_SOURCE_DIR}/cmake/report-size.cmake
  VERBATIM)

if(EXISTS ${PROJECT_SOURCE_DIR}/board/CMakeLists.txt)
  add_subdirectory(board)
endif()
