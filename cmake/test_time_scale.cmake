# Read by ctest, not by the build: each test directory's CTestTestfile
# includes this (through vl_scale_timeouts in vl.cmake) so that one factor,
# VL_TEST_TIME_SCALE in ctest's environment, stretches every test's time limit
# as it stretches the limits inside the tests (internal/shared/testsupport/
# time_scale.h). A factor below 1, or one that does not read as a number, is 1.
function(vl_scale_test_timeouts base)
  if(NOT DEFINED ENV{VL_TEST_TIME_SCALE} OR NOT ARGN)
    return()
  endif()
  if(NOT "$ENV{VL_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    return()
  endif()
  set(whole "${CMAKE_MATCH_1}")
  string(SUBSTRING "${CMAKE_MATCH_3}0" 0 1 tenth)
  math(EXPR tenths "${whole} * 10 + ${tenth}")
  if(tenths LESS_EQUAL 10)
    return()
  endif()
  math(EXPR timeout "(${base} * ${tenths} + 9) / 10")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${timeout})
endfunction()
