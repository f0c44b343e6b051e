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

# vl_library(name SOURCES ... DEPS ...): a static library of our own.
function(vl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  vl_warnings(${name})
endfunction()

# vl_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable,
# its cases registered with CTest one by one so ctest -j spreads them.
function(vl_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  vl_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()
