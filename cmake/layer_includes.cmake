# cmake -DFOLDER=<src/layer> -DLAYER=<name> -DSTAMP=<file> -P layer_includes.cmake
#
# Fails when a file under FOLDER includes by a path with a ".." or by an
# absolute path: such an include reaches past the layer's view of src/ (the
# compiler looks beside the including file first), so the layer rule would
# not hold. Touches STAMP when every include is clean.
file(GLOB_RECURSE files ${FOLDER}/*.cpp ${FOLDER}/*.h)
set(bad 0)
foreach(f ${files})
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\.[/\">]|^[ \t]*#[ \t]*include[ \t]*[\"<]/")
  if(NOT hits)
    continue()
  endif()
  file(READ ${f} text)
  file(RELATIVE_PATH shown ${FOLDER}/../.. ${f})
  foreach(hit ${hits})
    string(FIND "${text}" "${hit}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines line)
    math(EXPR line "${line} + 1")
    string(STRIP "${hit}" hit)
    message(SEND_ERROR "${shown}:${line}: ${hit}: an include leaves the layer ${LAYER} by its path; "
                       "name the header from src/ (\"base/log.h\"), as the layer's view allows")
    math(EXPR bad "${bad} + 1")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${bad} include(s) past the layer view of ${LAYER}")
endif()
file(TOUCH ${STAMP})
