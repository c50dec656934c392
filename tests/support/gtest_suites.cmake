# Run after a gtest executable is linked: lists its suites and writes OUT, a ctest include file
# with one test per suite (named after the suite, filtered to it), labelled LABELS (separated by
# commas), run in WORKDIR. The suites named in SLOW (separated by commas) get a higher COST, so
# that ctest -j starts them first when it has no timings of an earlier run.
#   cmake -D EXE=... -D OUT=... -D LABELS=a,b -D SLOW=a,b -D WORKDIR=... -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "," ";" LABELS "${LABELS}")
string(REPLACE "," ";" SLOW "${SLOW}")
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
    set(cost 1)
    list(FIND SLOW "${suite}" slow)  # (no IN_LIST: a script run with -P has no policies set)
    if(slow GREATER -1)
      set(cost 100)
    endif()
    string(APPEND script "add_test([=[${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABELS}]=] TIMEOUT 600 "
           "COST ${cost} WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite")
endif()
file(WRITE "${OUT}" "${script}")
