# The layer check itself: a small source tree of two layers in a scratch
# folder, clean first and then with one upward include at a time in every
# spelling the compiler would accept (quotes, angle brackets, a path relative
# to the including file, a name found beside it), and one include at a time
# of a linux/ header into a portable file. The clean tree (whose linux/ files
# include each other and portable headers, and whose portable header names a
# system <linux/...> header) passes, each planted one fails naming the file
# it reaches.
# Run as: cmake -DSOURCE_DIR=<source root> -DSCRATCH=<folder> -P CheckLayersPlanted.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${SCRATCH})
file(WRITE ${SCRATCH}/engine/Core.Low.h "#pragma once\n#include <string>\n#include \"engine/Core.Other.h\"\n")
file(WRITE ${SCRATCH}/engine/Core.Other.h "#pragma once\n#include <linux/types.h>\n")
file(WRITE ${SCRATCH}/engine/linux/Core.Low.Linux.h "#pragma once\n#include \"../Core.Other.h\"\n")
file(WRITE ${SCRATCH}/engine/linux/Core.Low.Linux.cpp "#include \"engine/linux/Core.Low.Linux.h\"\n#include \"engine/Core.Low.h\"\n")
file(WRITE ${SCRATCH}/tools/GUI.Settings.h "#pragma once\n#include \"engine/Core.Low.h\"\n")
file(WRITE ${SCRATCH}/app/GUI.MainView.h "#pragma once\n#include \"tools/GUI.Settings.h\"\n")
file(WRITE ${SCRATCH}/tools/GUI.Other.cpp "#include \"GUI.Settings.h\"\n")

set(_failures "")
function(run_check expect_failure what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SCRATCH} -P ${SOURCE_DIR}/cmake/CheckLayers.cmake
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(expect_failure AND _result EQUAL 0)
    set(_failures "${_failures}  passed with ${what}\n" PARENT_SCOPE)
  elseif(NOT expect_failure AND NOT _result EQUAL 0)
    set(_failures "${_failures}  failed on ${what}:\n${_out}\n" PARENT_SCOPE)
  elseif(expect_failure AND NOT _out MATCHES "reaches ${ARGV2}")
    set(_failures "${_failures}  ${what} did not name ${ARGV2}:\n${_out}\n" PARENT_SCOPE)
  endif()
endfunction()

run_check(FALSE "the clean tree")

# File, include line, the file it reaches.
set(_plants
  "engine/Core.Low.h|#include \"tools/GUI.Settings.h\"|tools/GUI.Settings.h"
  "engine/Core.Low.h|#include <tools/GUI.Settings.h>|tools/GUI.Settings.h"
  "engine/Core.Low.h|#include \"../app/GUI.MainView.h\"|app/GUI.MainView.h"
  "engine/linux/Core.Low.Linux.h|#include \"../../tools/GUI.Settings.h\"|tools/GUI.Settings.h"
  "engine/Core.Low.h|  #  include <engine/../app/GUI.MainView.h>|app/GUI.MainView.h"
  "tools/GUI.Other.cpp|#include \"../app/GUI.MainView.h\"|app/GUI.MainView.h"
  "engine/Core.Low.h|#include \"engine/linux/Core.Low.Linux.h\"|engine/linux/Core.Low.Linux.h"
  "engine/Core.Low.h|#include \"linux/Core.Low.Linux.h\"|engine/linux/Core.Low.Linux.h"
  "app/GUI.MainView.h|#include <engine/linux/Core.Low.Linux.h>|engine/linux/Core.Low.Linux.h"
  "tools/GUI.Other.cpp|#include \"../engine/linux/Core.Low.Linux.h\"|engine/linux/Core.Low.Linux.h")
foreach(_plant IN LISTS _plants)
  string(REPLACE "|" ";" _parts "${_plant}")
  list(GET _parts 0 _file)
  list(GET _parts 1 _line)
  list(GET _parts 2 _reached)
  file(READ ${SCRATCH}/${_file} _kept)
  file(APPEND ${SCRATCH}/${_file} "${_line}\n")
  run_check(TRUE "${_file}: ${_line}" "${_reached}")
  file(WRITE ${SCRATCH}/${_file} "${_kept}")
endforeach()

run_check(FALSE "the tree after the plants")
file(REMOVE_RECURSE ${SCRATCH})
if(_failures)
  message(FATAL_ERROR "The layer check misjudged:\n${_failures}")
endif()
