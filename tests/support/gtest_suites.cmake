# Run after a gtest executable is linked: lists its suites and writes OUT, a ctest include file
# with one test per suite (named after the suite, filtered to it), labelled LABELS (separated by
# commas), run in WORKDIR.
#   cmake -D EXE=... -D OUT=... -D LABELS=a,b -D WORKDIR=... -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "," ";" LABELS "${LABELS}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
  # their cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    string(APPEND script "add_test([=[${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABELS}]=] TIMEOUT 600 "
           "WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite")
endif()
file(WRITE "${OUT}" "${script}")
