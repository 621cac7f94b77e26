# Registers the test cases of one GoogleTest program with ctest, one ctest test per test suite.
# Run after the program is linked (cmake -P), it asks the program for its list and writes the
# add_test lines that the test folder's CTestTestfile.cmake includes.
#
# Starting a sanitized test program costs more than half a second (the sanitizers' tables of
# globals, the leak check at exit), which one process per test case paid about 1,200 times.
# Suites whose cases need a fresh process each are listed in ONE_PROCESS_EACH and registered
# per case, as <prefix>.<suite>.<case>.
#
# Variables: PROGRAM (the test program), PREFIX (the folder name), OUTPUT (the file to write),
# ONE_PROCESS_EACH (suite names separated by commas), FIXTURES (the ctest fixtures the tests need,
# may be empty).

cmake_minimum_required(VERSION 3.20)

string(REPLACE "," ";" ONE_PROCESS_EACH "${ONE_PROCESS_EACH}")
set(properties "ENVIRONMENT [=[LC_ALL=C.UTF-8]=]")
if(FIXTURES)
  string(APPEND properties " FIXTURES_REQUIRED [=[${FIXTURES}]=]")
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE result
                TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${listing_errors}")
endif()

set(script "")
set(names "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(per_case FALSE)

macro(register name filter)
  string(APPEND script "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n")
  list(APPEND names "${name}")
endmacro()

foreach(line IN LISTS lines)
  # "Suite.", "Instance/Suite.", "Suite/0.  # TypeParam = int"; cases are indented:
  # "  Case", "  Case/0  # GetParam() = 3".
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
      continue()
    endif()
    get_filename_component(bare "${suite}" NAME)  # the suite's name without an instance prefix
    if(bare IN_LIST ONE_PROCESS_EACH OR suite IN_LIST ONE_PROCESS_EACH)
      set(per_case TRUE)
    else()
      set(per_case FALSE)
      register("${PREFIX}.${suite}" "${suite}.*")
    endif()
  elseif(per_case AND NOT suite STREQUAL "")
    string(STRIP "${line}" case)
    if(NOT case MATCHES "^DISABLED_")
      register("${PREFIX}.${suite}.${case}" "${suite}.${case}")
    endif()
  endif()
endforeach()

foreach(name IN LISTS names)
  string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES ${properties})\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
