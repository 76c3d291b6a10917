# Fails when a file includes a header from a layer above its own.
# Layers, lowest first: tracker (the privileged part, no Qt), engine, tree,
# display, reporting, tools, app.
#
# An include is judged by the file it reaches, not by how it is written:
# "tools/X.h", <tools/X.h>, "../tools/X.h" and "X.h" from inside tools/ all
# name tools/X.h. Each include is resolved the way the compiler looks for it
# (beside the including file, then from the source root, which every library
# exports) and every file it may reach counts.
#
# A portable file (one outside every linux/ folder) includes no header from a
# linux/ folder either: it reaches the platform through the portable
# interface, which the file in linux/ implements.
#
# Run as: cmake -DSOURCE_DIR=<source root> [-DSTAMP=<file touched on success>] -P CheckLayers.cmake
set(_layers tracker engine tree display reporting tools app)
cmake_path(SET _root NORMALIZE "${SOURCE_DIR}/")

# The layer a path (relative to the source root) lies in, as its index in
# _layers; -1 for a path outside every layer.
function(_layer_of relative out)
  set(_index -1)
  set(_i 0)
  foreach(_layer IN LISTS _layers)
    if(relative MATCHES "^${_layer}/")
      set(_index ${_i})
    endif()
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(${out} ${_index} PARENT_SCOPE)
endfunction()

set(_failures "")
set(_i 0)
foreach(_layer IN LISTS _layers)
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_layer}/*.h ${SOURCE_DIR}/${_layer}/*.c ${SOURCE_DIR}/${_layer}/*.cpp)
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _own ${SOURCE_DIR} ${_file})
    if(_own MATCHES "(^|/)linux/")
      set(_portable FALSE)
    else()
      set(_portable TRUE)
    endif()
    file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(_name "${CMAKE_MATCH_1}")
      get_filename_component(_dir ${_file} DIRECTORY)
      set(_reached "")
      foreach(_candidate "${_dir}/${_name}" "${SOURCE_DIR}/${_name}")
        cmake_path(SET _candidate NORMALIZE "${_candidate}")
        if(EXISTS "${_candidate}" AND NOT IS_DIRECTORY "${_candidate}")
          cmake_path(IS_PREFIX _root "${_candidate}" _inside)
          if(_inside)
            cmake_path(RELATIVE_PATH _candidate BASE_DIRECTORY "${_root}" OUTPUT_VARIABLE _relative)
            _layer_of("${_relative}" _target)
            if(_target GREATER _i)
              list(APPEND _reached "${_relative}")
            elseif(_portable AND _relative MATCHES "(^|/)linux/")
              list(APPEND _reached "${_relative}")
            endif()
          endif()
        endif()
      endforeach()
      if(_reached)
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_file})
        string(STRIP "${_line}" _line)
        list(REMOVE_DUPLICATES _reached)
        list(JOIN _reached ", " _reached)
        string(APPEND _failures "  ${_rel}: ${_line} (reaches ${_reached})\n")
      endif()
    endforeach()
  endforeach()
  math(EXPR _i "${_i} + 1")
endforeach()
if(_failures)
  message(FATAL_ERROR "Includes from a layer above or from a portable file into a linux/ folder:\n${_failures}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
else()
  message(STATUS "Layers: no include goes upward, no portable file includes a linux/ header")
endif()
