# Fails when a file includes a header from a layer above its own.
# Layers, lowest first: tracker (the privileged part, no Qt), engine, tree,
# display, reporting, tools, app.
# Run as: cmake -DSOURCE_DIR=<source root> [-DSTAMP=<file touched on success>] -P CheckLayers.cmake
set(_rules
  "tracker|engine|tree|display|reporting|tools|app"
  "engine|tree|display|reporting|tools|app"
  "tree|display|reporting|tools|app"
  "display|reporting|tools|app"
  "reporting|tools|app"
  "tools|app")
set(_failures "")
foreach(_rule IN LISTS _rules)
  string(REPLACE "|" ";" _parts "${_rule}")
  list(POP_FRONT _parts _folder)
  list(JOIN _parts "|" _above)
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.c ${SOURCE_DIR}/${_folder}/*.cpp)
  foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${_above})/")
    foreach(_line IN LISTS _lines)
      file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_file})
      string(STRIP "${_line}" _line)
      string(APPEND _failures "  ${_rel}: ${_line}\n")
    endforeach()
  endforeach()
endforeach()
if(_failures)
  message(FATAL_ERROR "Includes from a layer above:\n${_failures}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
else()
  message(STATUS "Layers: no include goes upward")
endif()
