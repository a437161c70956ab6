# Run by CTest (cmake -P) through the include file tessaly_add_suite_tests writes: lists the
# suites of PROGRAM and writes one add_test per suite to OUTPUT.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(SEND_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
  return()
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suites are the lines that do not start with a space: "Suite." or "Suite.  # TypeParam = ...".
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    continue()
  endif()
  set(suite ${CMAKE_MATCH_1})
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(name "${PREFIX}/${suite}")
  string(APPEND content
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT}"
    " WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
