# The app's area rule: a screen area (app/features/<area>) includes app/core,
# app/widgets and its own folder, never another area; it opens another area's
# screens through the openers of app/widgets/navigation.h, which the shell
# fills in. The check reads the files at configure time, so a fresh configure
# (as CI's) refuses a new cross-area include.
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

# vl_app_area_includes_check(<area> <file>...): a configure error naming the
# first include of another area's header in the files.
function(vl_app_area_includes_check area)
  vl_check_includes("app area ${area}" "app/features/[A-Za-z0-9_]+/" "^app/features/${area}/"
    "an area includes app/core, app/widgets and its own folder only, and opens other areas' screens through app/widgets/navigation.h"
    ${ARGN})
endfunction()

# cmake -DVL_CHECK_AREA=<area> -DVL_CHECK_FILES=<file;...> -P app_areas.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VL_CHECK_AREA)
  vl_app_area_includes_check(${VL_CHECK_AREA} ${VL_CHECK_FILES})
endif()
