# Build-speed settings that change nothing the built programs do: a faster linker when the system
# has one, and the precompiled headers the product's libraries and the test programs share.
include_guard(GLOBAL)
include(CheckLinkerFlag)

# Linking the sanitizer builds' programs is a large share of a build; mold and lld do it in a
# fraction of the default linker's time. -DTESSALY_LINKER= (empty) keeps the default.
if(NOT DEFINED TESSALY_LINKER)
  set(found "")
  foreach(ld mold lld)
    check_linker_flag(CXX -fuse-ld=${ld} TESSALY_HAVE_LINKER_${ld})
    if(TESSALY_HAVE_LINKER_${ld})
      set(found ${ld})
      break()
    endif()
  endforeach()
  set(TESSALY_LINKER "${found}" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
endif()
if(TESSALY_LINKER)
  add_link_options(-fuse-ld=${TESSALY_LINKER})
endif()

# A compiler cache where the machine has one: a build of code the machine has built before, in
# this clone or another (paths are hashed relative to the source folder), takes its objects from
# the cache. The precompiled header's definitions and time macros are the cache's to trust, as
# its manual asks for such headers. -DTESSALY_CCACHE=OFF compiles everything.
option(TESSALY_CCACHE "Compile through ccache when it is installed" ON)
find_program(TESSALY_CCACHE_PROGRAM ccache)
if(TESSALY_CCACHE AND TESSALY_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TESSALY_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()
# The source folder's own name out of __FILE__ and the line tables (the unity units include their
# files by full path), so that a unit compiles to the same object in every clone.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# GCC collects its garbage whenever its heap has grown past a floor it sets from the memory it
# sees, at most 128 MB, and a large unit passes that floor many times. With a floor of 512 MB the
# ASan build took 1 260 CPU s instead of 1 340, for 1.0 GB instead of 0.8 at the largest
# compile's peak. The code compiled is the same.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-heapsize=524288>)

# The standard headers most of the product's sources include. The system's headers, most of them
# these, are nine tenths of a product unit's lines after preprocessing, parsed again in every unit
# of each of the three builds `make test` makes. Precompiled once per build, for the first
# library that asks, and reused by the others (all position-independent, with the build's
# flags). Built two at once, each on seven processors of its own, then swapped, the product's
# libraries took 504 and 543 CPU s instead of 643 and 616 under ASan, 360 and 355 instead of 428
# and 430 under TSan, and 444 and 421 instead of 484 and 477 at -O2. The programs' own sources
# are position-independent executable code, which this header does not suit, and are left out.
# No header of ours and none of the system's C interfaces: what a layer may include stays what
# its sources say; nor <iostream>, which gives every unit a static constructor. Compiling every
# file alone (TESSALY_UNITY_BUILD=OFF) leaves it out, so that check still finds a missing
# include.
set(TESSALY_PRODUCT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <climits> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <thread> <tuple> <unordered_map> <unordered_set> <utility> <vector>)

function(tessaly_product_pch target)
  if(NOT TESSALY_UNITY_BUILD)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY TESSALY_PRODUCT_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${TESSALY_PRODUCT_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TESSALY_PRODUCT_PCH_OWNER ${target})
  endif()
  # A header made with other flags would be ignored in silence.
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# Headers nearly every test source parses: the test framework, the standard library and the
# test root. Compiled once per build, reused by every test program.
set(TESSALY_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
  ${PROJECT_SOURCE_DIR}/tests/support/TempRoot.h)

# In the sanitizer builds test code is not optimised: optimising the large test bodies was most
# of their compile time, and the sanitizers check unoptimised code as fully. The code under
# test keeps the build's own level.
set(TESSALY_TEST_COMPILE_OPTIONS -Winvalid-pch)
if(TESSALY_SANITIZE)
  list(APPEND TESSALY_TEST_COMPILE_OPTIONS -O0)
endif()
# UndefinedBehaviorSanitizer's checks in test code end at a trap instead of calling the runtime
# with a description of the site: the same checks but for the dynamic-type one (which needs the
# runtime), and a quarter less to compile. AddressSanitizer reports the trap with its stack, file
# and line (ASAN_OPTIONS=handle_sigill=1, as `make test` runs them). The code under test keeps the
# runtime's reports.
if(TESSALY_SANITIZE MATCHES "undefined")
  list(APPEND TESSALY_TEST_COMPILE_OPTIONS -fsanitize-undefined-trap-on-error)
endif()

# The precompiled header is made for `owner` and reused by every target passed to
# tessaly_use_test_pch. A header made with other flags would be ignored in silence, so the users
# warn when that happens, and none of them asks for -fPIC (the owner is a static library, the
# users are programs: the compiler's default, position-independent executable code, suits both).
function(tessaly_test_pch_owner owner)
  target_precompile_headers(${owner} PRIVATE ${TESSALY_TEST_PCH_HEADERS})
  set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${owner} PRIVATE ${TESSALY_TEST_COMPILE_OPTIONS})
  set_property(GLOBAL PROPERTY TESSALY_TEST_PCH_OWNER ${owner})
endfunction()

function(tessaly_use_test_pch target)
  get_property(owner GLOBAL PROPERTY TESSALY_TEST_PCH_OWNER)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE ${TESSALY_TEST_COMPILE_OPTIONS})
endfunction()

# Unity build: the sources of one folder of a library or a program are compiled as units of a
# few files each, so the headers they share are parsed once per unit instead of once per file.
# Grouping by folder keeps the groups stable as files are added elsewhere: a new file joins a
# unit of its own folder and touches no other folder's units. A test program's sources are
# grouped as one folder (WHOLE_TARGET), in path order: its many small folders made units of one
# or two files, each paying for the shared header and the test framework's code again. A unit
# takes at most TESSALY_UNITY_MAX_FILES files and, past its first file, at most
# TESSALY_UNITY_MAX_LINES lines, so that no unit is the one long compile of a parallel build,
# however large a folder grows.
#
# The rule for new files: names local to a file (anonymous namespace, static) and the effect of a
# file-scope `using namespace` reach every later file of the folder (of the test program). When
# two files use one name, the compiler reports a redefinition, a conflicting declaration or an
# ambiguous reference in the file that comes later, and names that file: rename the file-local
# name there (e.g. prefix it with what the file does), or qualify the ambiguous reference; do not
# move the file or take it out of the group. Files with their own compile options are compiled
# alone.
# -DTESSALY_UNITY_BUILD=OFF compiles every file alone, as a check that each file stands alone.
option(TESSALY_UNITY_BUILD "Compile the sources of each source folder as a few units" ON)
set(TESSALY_UNITY_MAX_FILES 10 CACHE STRING "Most source files in one unity unit")
set(TESSALY_UNITY_MAX_LINES 2000 CACHE STRING "Most source lines in one unity unit")

function(tessaly_unity_build target)
  cmake_parse_arguments(PARSE_ARGV 1 unity "WHOLE_TARGET" "" "")
  if(NOT TESSALY_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  # Per folder: the unit being filled, its files and its lines.
  set(folders "")
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(unity_WHOLE_TARGET)
      set(group "")
    else()
      get_filename_component(dir ${src} DIRECTORY)
      file(RELATIVE_PATH group ${PROJECT_SOURCE_DIR} ${dir})
    endif()
    string(MAKE_C_IDENTIFIER "${target}_${group}" group)
    if(NOT group IN_LIST folders)
      list(APPEND folders ${group})
      set(unit_${group} 0)
      set(files_${group} 0)
      set(lines_${group} 0)
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    file(STRINGS ${path} text)
    list(LENGTH text lines)
    math(EXPR more_lines "${lines_${group}} + ${lines}")
    if(files_${group} GREATER_EQUAL TESSALY_UNITY_MAX_FILES OR
       (files_${group} GREATER 0 AND more_lines GREATER TESSALY_UNITY_MAX_LINES))
      math(EXPR unit_${group} "${unit_${group}} + 1")
      set(files_${group} 0)
      set(more_lines ${lines})
    endif()
    math(EXPR files_${group} "${files_${group}} + 1")
    set(lines_${group} ${more_lines})
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group}_${unit_${group}})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes the sources the unit includes for headers, and warns when a class of one of them
  # uses a type of its own anonymous namespace; compiled alone, the same file is not warned of.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
