# The one reader behind the build's include rules (app_areas.cmake,
# server_areas.cmake): they run at configure time and in script mode (-P) for
# their own tests.
#
# vl_check_includes(<who> <reach> <allowed> <why> <file>...): a configure error
# "<who>: <file> includes <header>: <why>" for the first `#include "<header>"`
# in the files whose header matches the regex <reach> but not <allowed>.
function(vl_check_includes who reach allowed why)
  foreach(f ${ARGN})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${reach}")
    foreach(line ${lines})
      string(REGEX MATCH "[\"<](${reach}[^\">]*)" inc "${line}")
      set(inc ${CMAKE_MATCH_1})
      if(NOT inc MATCHES "${allowed}")
        message(FATAL_ERROR "${who}: ${f} includes ${inc}: ${why}")
      endif()
    endforeach()
  endforeach()
endfunction()
