# The app's area rule: a screen area (app/features/<area>) includes app/core,
# app/widgets and its own folder, never another area; it opens another area's
# screens through the openers of app/widgets/navigation.h, which the shell
# fills in. The check reads the files at configure time, so a fresh configure
# (as CI's) refuses a new cross-area include.
#
# vl_app_area_includes_check(<area> <file>...): a configure error naming the
# first include of another area's header in the files.
function(vl_app_area_includes_check area)
  foreach(f ${ARGN})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]app/features/[A-Za-z0-9_]+/")
    foreach(line ${lines})
      string(REGEX MATCH "app/features/([A-Za-z0-9_]+)/[^\">]*" inc "${line}")
      if(NOT CMAKE_MATCH_1 STREQUAL area)
        message(FATAL_ERROR "app area ${area}: ${f} includes ${inc}: an area includes app/core, "
                            "app/widgets and its own folder only, and opens other areas' screens "
                            "through app/widgets/navigation.h")
      endif()
    endforeach()
  endforeach()
endfunction()

# cmake -DVL_CHECK_AREA=<area> -DVL_CHECK_FILES=<file;...> -P app_areas.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VL_CHECK_AREA)
  vl_app_area_includes_check(${VL_CHECK_AREA} ${VL_CHECK_FILES})
endif()
