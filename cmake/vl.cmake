# Helpers every package's CMakeLists.txt uses, so that warning flags and test
# registration stay the same across the tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)

# Warning flags for our own code only; generated sources get none of these.
function(vl_warnings target)
  # Designated initialisers that leave members to their defaults are an idiom here.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(VL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The agent's threads run on small stacks (256 KiB): a function whose frame
# passes this bound is a warning (an error under VL_WERROR), so a large buffer
# never goes back on the stack. Large buffers live on the heap.
set(VL_STACK_USAGE_LIMIT 16384)
function(vl_stack_guard)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -Wstack-usage=${VL_STACK_USAGE_LIMIT})
  endforeach()
endfunction()

# Build speed. Debug info is line tables only (-g1): backtraces and gtest
# failures keep file and line, and units compile about a quarter faster than
# with full -g. VL_FULL_DEBUG_INFO=ON brings full -g back for debugging.
option(VL_FULL_DEBUG_INFO "Full debug info (-g) instead of line tables (-g1)" OFF)
if(NOT VL_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
  endforeach()
endif()
# Test sources are compiled without optimisation (about 2.5 times faster to
# compile); the code under test keeps the build type's optimisation.
set(VL_TEST_OPT_FLAGS -O0)
# A test executable's sources are compiled in batches of this many (one unit
# each), so the headers and templates they share are compiled once per batch,
# not once per file: about 4 times less work for a test binary. Library code is
# batched only where no compiler cache serves the build (VL_UNITY_LIBS below).
set(VL_TEST_UNITY_BATCH 8)
function(vl_test_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VL_TEST_UNITY_BATCH})
endfunction()

# Whether no compiler cache serves this build: ccache missing or turned off
# (CCACHE_DISABLE=1 at configure time, as on a CI runner). The options for a
# clean build's speed below and in pch.cmake default to it.
if(CCACHE_PROGRAM AND NOT "$ENV{CCACHE_DISABLE}" MATCHES "^(1|[Tt][Rr][Uu][Ee]|[Yy][Ee][Ss])$")
  set(VL_WITHOUT_COMPILER_CACHE OFF)
else()
  set(VL_WITHOUT_COMPILER_CACHE ON)
endif()
# Library code in batches as well, by default only where no compiler cache
# serves the build: a clean build then compiles the templates (JSON, fmt, the
# standard library) that a library's files share once per batch, not once per
# file, about half the work of a library at -O2. With the cache, touching a
# file recompiles that file alone. VL_UNITY_LIBS=ON or OFF overrides.
option(VL_UNITY_LIBS "Compile each library's files in batches of ${VL_TEST_UNITY_BATCH}"
  ${VL_WITHOUT_COMPILER_CACHE})
# vl_unity_apart(file...): files of the current folder that compile on their
# own in batched builds: a file-local helper or constant of theirs has the name
# of a neighbour's.
function(vl_unity_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# vl_scale_timeouts(file base TESTS...): the tests named (a list that may be
# known only to ctest, such as "${x_TESTS}" of a discovered executable) get
# `base` seconds stretched by VL_TEST_TIME_SCALE as ctest sees it; `file` is
# the include file of the current directory to write.
function(vl_scale_timeouts file base)
  list(JOIN ARGN " " names)
  file(WRITE "${file}"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/test_time_scale.cmake\")\nvl_scale_test_timeouts(${base} ${names})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# vl_library(name SOURCES ... DEPS ...): a static library of our own.
function(vl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  vl_warnings(${name})
  if(NOT vl_pch_kind)
    set(vl_pch_kind lib)
  endif()
  vl_use_pch(${name} ${vl_pch_kind})
  vl_library_batches(${name})
endfunction()

# vl_library_batches(target): a library's files in batches where VL_UNITY_LIBS
# asks for them (the app's libraries call it too).
function(vl_library_batches name)
  if(VL_UNITY_LIBS)
    vl_test_unity(${name})
  endif()
  # GCC 12 warns falsely about std::string's inlined copies at -O2 (a temporary
  # string moved into a call or a list: "forming offset ... is out of the
  # bounds", "writing 22 bytes into a region of size 16", as with -Wrestrict in
  # windows-host/cross.cmake) where the precompiled header or a batch changes
  # what it inlines; the builds with neither (every build that ccache serves)
  # keep these warnings.
  if(VL_PCH OR VL_UNITY_LIBS)
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
  endif()
  # Likewise "may be used uninitialized" inside std::expected's union, once a
  # batch inlines a screen's several replies into one function.
  if(VL_UNITY_LIBS)
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# vl_test_library(name SOURCES ... DEPS ...): code only tests link (fixtures,
# test clients), compiled like the tests themselves.
function(vl_test_library name)
  set(vl_pch_kind test)
  vl_library(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${VL_TEST_OPT_FLAGS})
endfunction()

# vl_test(name SOURCES ... DEPS ... [LABELS ...] [SERIAL cases...]): one
# GoogleTest executable, its cases registered with CTest one by one so ctest -j
# spreads them. SERIAL names the cases ("Suite.Case") that stop a test service
# every other test shares (the database server, say): ctest runs each of them
# alone, so no test beside it sees that service stall.
function(vl_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;SERIAL" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vl_testsupport GTest::gmock GTest::gtest_main
    Threads::Threads)
  target_compile_options(${name} PRIVATE ${VL_TEST_OPT_FLAGS})
  vl_test_unity(${name})
  vl_warnings(${name})
  vl_use_pch(${name} test)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Where ctest has no times of its own yet (a fresh clone), the tests against the real programs
  # start first, longest limit first: started last, a long one would run alone at the end.
  set(cost 0)
  if("e2e" IN_LIST A_LABELS)
    set(cost ${A_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${cost} LABELS "${A_LABELS}")
  vl_scale_timeouts("${CMAKE_CURRENT_BINARY_DIR}/${name}_time_scale.cmake" ${A_TIMEOUT}
    "\${${name}_TESTS}")
  # The discovery script flattens a list-valued property, so a second label would be lost
  # (and "-L tsan" would miss a test labelled "docker tsan"): set the whole list once the
  # discovered names are known.
  list(LENGTH A_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
  if(A_SERIAL)
    set(serial_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_serial.cmake")
    file(WRITE "${serial_file}" "")
    foreach(t IN LISTS A_SERIAL)
      file(APPEND "${serial_file}"
        "list(FIND ${name}_TESTS \"${t}\" at)\nif(NOT at EQUAL -1)\n  set_tests_properties(\"${t}\" PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${serial_file}")
  endif()
endfunction()
