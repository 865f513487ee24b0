# Run by ctest as `cmake -DBUILD_TREE=DIR -DLIMIT=SECONDS -P listing_limits.cmake`:
# fails when a test program's generated listing file would give its listing
# less than LIMIT seconds, or when no listing file is found at all. A listing
# that runs out stops ctest before it runs any test, so on a starved machine
# one short limit is a suite that tests nothing.
if(NOT LIMIT MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "the listing limit is \"${LIMIT}\", not a number of seconds: the setting did not reach the suite")
endif()
file(GLOB_RECURSE listings "${BUILD_TREE}/tests/*_include.cmake")
set(checked 0)
foreach(listing IN LISTS listings)
  file(READ "${listing}" text)
  string(REGEX MATCH "TEST_DISCOVERY_TIMEOUT \\[==\\[([0-9]+)\\]==\\]" found "${text}")
  if(NOT found)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  if(CMAKE_MATCH_1 LESS LIMIT)
    message(SEND_ERROR "${listing}: the listing may take ${CMAKE_MATCH_1} s, less than ${LIMIT} s")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no test program's listing file under ${BUILD_TREE}/tests")
endif()
message(STATUS "${checked} test programs list their tests within ${LIMIT} s")
