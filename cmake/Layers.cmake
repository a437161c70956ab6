# Layers: each a library of one or more source folders that declares the layers below it that it
# uses. Its target links exactly those, and before its sources compile, cmake/check-layers.py
# reads every #include of its folders (quoted, bracketed or relative) and fails the build, one
# line per include, when a file includes a header of a layer its layer does not use (directly or
# through the layers it uses), a file of the tree in no layer, or a name it cannot place: an
# include up a layer, or sideways into a layer beside it, never compiles.
#
# A layer can use only layers declared before it, so the order of the declarations is the order
# of the floors and no cycle can be declared.
include_guard(GLOBAL)
# The system's interpreter before any other on the path: a version manager's shim (pyenv) takes
# seconds to start, at every check of every layer.
find_program(TESSALY_PYTHON python3 HINTS /usr/bin REQUIRED)

set(TESSALY_LAYER_CHECK ${PROJECT_SOURCE_DIR}/cmake/check-layers.py)
set(TESSALY_LAYER_MAP ${PROJECT_BINARY_DIR}/layers.txt)
set_property(GLOBAL PROPERTY TESSALY_LAYER_LINES "")

# The folder's sources and headers (recursive), or with DIRECT the files directly in it.
function(_tessaly_layer_files out kind)
  set(files "")
  foreach(folder ${ARGN})
    if(kind STREQUAL "DIRECT")
      file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
           ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
           ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    endif()
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The check of an existing target: tessaly_layer_check(<name> FOLDERS f... [DIRECT f...]
# USES layer... [TARGETS target...]). FOLDERS are taken with their sub-folders, DIRECT without
# them; a file belongs to the layer of the longest folder that holds it. The check runs before
# the targets named (the target <name> when none are), and in every build when there is none
# (programs a configuration does not build, such as the benchmarks, are checked all the same).
function(tessaly_layer_check name)
  cmake_parse_arguments(L "" "" "FOLDERS;DIRECT;USES;TARGETS" ${ARGN})
  get_property(declared GLOBAL PROPERTY TESSALY_LAYERS)
  foreach(use ${L_USES})
    if(NOT use IN_LIST declared)
      message(FATAL_ERROR "layer ${name} uses ${use}, which is not a layer declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESSALY_LAYERS ${name})
  list(JOIN L_FOLDERS " " folders)
  list(JOIN L_DIRECT " " direct)
  list(JOIN L_USES " " uses)
  set_property(GLOBAL APPEND PROPERTY TESSALY_LAYER_LINES
               "layer ${name}" "folders ${folders}" "direct ${direct}" "uses ${uses}")
  if(NOT L_FOLDERS AND NOT L_DIRECT)
    return()  # a group: a name for the layers it uses
  endif()
  _tessaly_layer_files(tree TREE ${L_FOLDERS})
  _tessaly_layer_files(direct DIRECT ${L_DIRECT})
  set(stamp ${PROJECT_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${TESSALY_PYTHON} ${TESSALY_LAYER_CHECK} ${PROJECT_SOURCE_DIR} ${TESSALY_LAYER_MAP}
            ${name} ${stamp}
    DEPENDS ${TESSALY_LAYER_CHECK} ${TESSALY_LAYER_MAP} ${tree} ${direct}
    COMMENT "Checking the includes of layer ${name}"
    VERBATIM)
  if(NOT L_TARGETS AND TARGET ${name})
    set(L_TARGETS ${name})
  endif()
  if(L_TARGETS)
    add_custom_target(${name}_layers DEPENDS ${stamp})
    foreach(target ${L_TARGETS})
      if(TARGET ${target})
        add_dependencies(${target} ${name}_layers)
      endif()
    endforeach()
  else()
    add_custom_target(${name}_layers ALL DEPENDS ${stamp})
  endif()
endfunction()

# A layer library: tessaly_layer(<target> STATIC|OBJECT FOLDERS f... [DIRECT f...]
# [EXCLUDE file...] USES layer...). Links PUBLIC to what it uses.
function(tessaly_layer name type)
  cmake_parse_arguments(L "" "" "FOLDERS;DIRECT;EXCLUDE;USES" ${ARGN})
  _tessaly_layer_files(tree TREE ${L_FOLDERS})
  _tessaly_layer_files(direct DIRECT ${L_DIRECT})
  set(sources ${tree} ${direct})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  foreach(file ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  add_library(${name} ${type} ${sources})
  target_link_libraries(${name} PUBLIC ${L_USES})
  tessaly_unity_build(${name})
  tessaly_product_pch(${name})
  tessaly_layer_check(${name} FOLDERS ${L_FOLDERS} DIRECT ${L_DIRECT} USES ${L_USES})
endfunction()

# A name for several layers (an interface library linking them all), usable as one layer above.
function(tessaly_layer_group name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
  tessaly_layer_check(${name} USES ${ARGN})
endfunction()

# The map the checks read, written once every layer is declared (and only when it changed, so a
# new configure does not run every check again).
function(_tessaly_write_layer_map)
  get_property(lines GLOBAL PROPERTY TESSALY_LAYER_LINES)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${TESSALY_LAYER_MAP} CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tessaly_write_layer_map)
