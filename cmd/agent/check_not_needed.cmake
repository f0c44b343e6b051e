# Fails when PROGRAM needs libcurl.so or libgit2.so at start (see CMakeLists.txt).
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
foreach(lib libcurl libgit2)
  if(dyn MATCHES "NEEDED[^\n]*${lib}\\.so")
    file(REMOVE ${PROGRAM})
    message(FATAL_ERROR "${PROGRAM} needs ${lib}.so at start: define the ${lib} functions "
      "it calls in internal/agent/lazylib")
  endif()
endforeach()
