# The server's folder rule: the folders of internal/quorlane stand in tiers,
# lowest first, and a folder's code includes the headers of lower tiers only,
# never of a folder in its own tier or above. So a dependency points one way,
# and a folder that would need one of its own users is split instead. Besides
# the folders below it, server code includes internal/shared and
# internal/schema; never the agent's or the installer's code. Tests
# (*_test.cpp, *_testing.h/.cpp, testsupport/) are above every tier and
# unchecked. The check reads the files at configure time, so a fresh configure
# (as CI's) refuses a wrong-way include. A new folder takes its place here.
set(VL_SERVER_TIERS
  "httpserver dbcatalog scan registryclient"
  "auth ai kube"
  "store"
  "vault deploy livestate insights"
  "link backup dbops"
  "engine grpcserver schedule"
  "statusrec"
  "api"
  "app")

include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

# vl_server_area_includes_check(<folder> <file>...): a configure error naming
# the first include in the files that points at the folder's own tier or above,
# or at the agent's or the installer's code.
function(vl_server_area_includes_check folder)
  set(below "")
  set(found FALSE)
  foreach(row ${VL_SERVER_TIERS})
    string(REPLACE " " ";" names "${row}")
    list(FIND names "${folder}" at)
    if(at GREATER -1)
      set(found TRUE)
      break()
    endif()
    list(APPEND below ${names})
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "server folder ${folder} has no tier: give it one in "
                        "cmake/server_areas.cmake (VL_SERVER_TIERS)")
  endif()
  list(APPEND below ${folder})
  string(REPLACE ";" "|" below "${below}")
  vl_check_includes("server folder ${folder}" "internal/(agent|setup)/" "^$"
    "server code never includes the agent's or the installer's code" ${ARGN})
  vl_check_includes("server folder ${folder}" "internal/quorlane/" "^internal/quorlane/(${below})/"
    "a folder includes only the folders of the tiers below its own (cmake/server_areas.cmake)"
    ${ARGN})
endfunction()

# vl_server_areas_check(<dir>): every folder of <dir> (internal/quorlane) with
# its code but the tests.
function(vl_server_areas_check dir)
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  foreach(folder ${folders})
    if(NOT IS_DIRECTORY ${dir}/${folder})
      continue()
    endif()
    file(GLOB_RECURSE files ${dir}/${folder}/*.h ${dir}/${folder}/*.cpp)
    list(FILTER files EXCLUDE REGEX "(_test\\.cpp|_testing\\.(h|cpp)|_test_util\\.h|_fixture\\.h)$")
    list(FILTER files EXCLUDE REGEX "/testsupport/")
    vl_server_area_includes_check(${folder} ${files})
  endforeach()
endfunction()

# vl_api_area_includes_check(<area> <file>...): the REST areas' rule
# (internal/quorlane/api/<area>): an area includes api/core and its own folder,
# never another area nor the router; what two areas need goes into core.
function(vl_api_area_includes_check area)
  vl_check_includes("api area ${area}" "internal/quorlane/api/"
    "^internal/quorlane/api/(core|${area})/" "an area includes api/core and its own folder only"
    ${ARGN})
endfunction()

# cmake -DVL_CHECK_FOLDER=<folder> -DVL_CHECK_FILES=<file;...> -P server_areas.cmake
# cmake -DVL_CHECK_API_AREA=<area> -DVL_CHECK_FILES=<file;...> -P server_areas.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VL_CHECK_FOLDER)
  vl_server_area_includes_check(${VL_CHECK_FOLDER} ${VL_CHECK_FILES})
endif()
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VL_CHECK_API_AREA)
  vl_api_area_includes_check(${VL_CHECK_API_AREA} ${VL_CHECK_FILES})
endif()
