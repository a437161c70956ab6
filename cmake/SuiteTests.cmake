# One CTest entry per test suite of a test program, named <program>/<suite> and run as
# `program --gtest_filter=<suite>.*`. Starting a sanitizer program costs far more than most of
# its tests, so a process per test would spend most of the test run starting programs; a process
# per suite keeps the suites apart and a failure's output to the suite that failed.
#
# The suites are listed when CTest starts, from the program as built (like gtest_discover_tests'
# PRE_TEST mode), so adding a test needs no new configure run.
include_guard(GLOBAL)

set(TESSALY_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/SuiteTestsList.cmake)

function(tessaly_add_suite_tests target)
  cmake_parse_arguments(arg "" "LABEL;TIMEOUT" "" ${ARGN})
  string(REGEX REPLACE "^test_" "" prefix ${target})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(NOT EXISTS \"\${program}\")
  add_test([==[${prefix}/NOT_BUILT]==] [==[${prefix}/NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${list_file}\" OR NOT \"\${list_file}\" IS_NEWER_THAN \"\${program}\")
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] -D \"PROGRAM=\${program}\" -D \"OUTPUT=\${list_file}\"
                  -D [==[PREFIX=${prefix}]==] -D [==[LABEL=${arg_LABEL}]==] -D [==[TIMEOUT=${arg_TIMEOUT}]==]
                  -D [==[WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}]==]
                  -P [==[${TESSALY_SUITE_LISTER}]==]
                  RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    add_test([==[${prefix}/NOT_LISTED]==] [==[${prefix}/NOT_LISTED]==])
    return()
  endif()
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
