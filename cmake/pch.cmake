# Precompiled headers: the standard library, fmt and the JSON library (and the
# agent protocol's generated header, Qt or GoogleTest where the kind has them)
# are parsed once per kind of target instead of once per unit; most of our
# units spend more time on those headers than on their own code. One owner per
# kind compiles the header with the flags its users have (optimisation, -fPIC,
# definitions); the users reuse it. A unit whose flags differ from its owner's
# compiles as if there were no precompiled header (GCC ignores one it cannot
# use), so a mismatch costs speed, never a build.
#
# On by default only where no compiler cache is in use (a CI runner, or
# CCACHE_DISABLE=1 at configure time): with the cache, builds of an unchanged
# tree are mostly hits already, the cache is shared between worktrees (whose
# precompiled headers would differ), and each build folder would hold another
# 1.5 GB of them. VL_PCH=ON or OFF overrides.
option(VL_PCH "Reuse precompiled headers of the standard and third-party libraries"
  ${VL_WITHOUT_COMPILER_CACHE})
set(CMAKE_PCH_WARN_INVALID OFF)
if(VL_PCH)
  # Every unit is compiled for threads (some took -pthread from a dependency,
  # some did not, and a header compiled with it is of no use to one without).
  add_compile_options(-pthread)
endif()

set(VL_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector> <fmt/format.h>)

# ccache takes units that use a precompiled header only with these.
if(CCACHE_PROGRAM AND VL_PCH)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  endforeach()
endif()

# vl_pch_owner(kind HEADERS ... LIBS ... OPTIONS ... [SEEN_THROUGH target...]):
# the owner of kind `kind`. A user compiles the header itself where it cannot
# use the precompiled one, so it must find every header listed: it gets the
# include folders of the SEEN_THROUGH targets.
function(vl_pch_owner kind)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;OPTIONS;SEEN_THROUGH" ${ARGN})
  if(NOT VL_PCH)
    return()
  endif()
  add_library(vl_pch_${kind} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(vl_pch_${kind} PRIVATE ${A_LIBS})
  target_compile_options(vl_pch_${kind} PRIVATE ${A_OPTIONS})
  vl_warnings(vl_pch_${kind})
  target_precompile_headers(vl_pch_${kind} PRIVATE ${A_HEADERS})
  set_property(TARGET vl_pch_${kind} PROPERTY VL_PCH_SEEN_THROUGH ${A_SEEN_THROUGH})
endfunction()

# vl_use_pch(target kind): `target`'s units start from the owner's header.
function(vl_use_pch target kind)
  if(NOT VL_PCH OR NOT TARGET vl_pch_${kind})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM vl_pch_${kind})
  get_property(seen TARGET vl_pch_${kind} PROPERTY VL_PCH_SEEN_THROUGH)
  foreach(t ${seen})
    target_include_directories(${target} SYSTEM PRIVATE
      $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()
