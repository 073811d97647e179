# Runs the suite of the build folder BUILD with CTEST, JOBS tests at once (as many as the
# machine has cores where not given), and then names every test that skipped itself and the
# reason it gave, which ctest's own summary leaves out. Ends with ctest's status.
#   cmake -D BUILD=<folder> -D CTEST=<ctest> [-D JOBS=<n>] -P run_suite.cmake
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD}" -j ${JOBS} --timeout 300
                        --output-on-failure
                RESULT_VARIABLE status)
set(log "${BUILD}/Testing/Temporary/LastTest.log")
if(EXISTS "${log}")
  file(READ "${log}" text)
  # One block a test, each ended by a rule and an empty line. Semicolons and brackets would
  # split them or keep them whole as a list.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE "\n----------------------------------------------------------\n\n" ";" blocks
         "${text}")
  set(told "")
  foreach(block IN LISTS blocks)
    if(NOT block MATCHES "<  SKIPPED >")
      continue()
    endif()
    string(REGEX MATCH "Testing: ([^\n]*)" _ "${block}")
    set(name "${CMAKE_MATCH_1}")
    # Google Test puts the reason on the lines after "<file>:<line>: Skipped".
    string(REGEX MATCH ": Skipped\n([^\n]*)" _ "${block}")
    string(APPEND told "  ${name}: ${CMAKE_MATCH_1}\n")
  endforeach()
  if(told)
    message("Skipped, and why:\n${told}")
  endif()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Tests failed")
endif()
