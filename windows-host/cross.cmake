# The Windows build (mingw-w64), run as an external project of the main build.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(ROOT ${CMAKE_CURRENT_SOURCE_DIR}/..)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  WINVER=0x0A00)

option(VL_WERROR "Treat warnings in our own targets as errors" OFF)
function(vl_win_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
    -Wno-cast-function-type)
  # GCC 12 reports impossible overlaps in inlined string concatenation at -O3 (bug 105329).
  target_compile_options(${target} PRIVATE -Wno-restrict)
  if(VL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PRIVATE ${ROOT})
endfunction()

add_library(vl_winhost_core STATIC core/method_codec.cpp core/config_handler.cpp
  core/geometry.cpp core/utf.cpp core/png.cpp)
vl_win_warnings(vl_winhost_core)

# vl_engine.dll and the C++ client layer over it.
add_library(vl_engine SHARED engine/engine.cpp)
set_target_properties(vl_engine PROPERTIES PREFIX "")
target_link_libraries(vl_engine PRIVATE gdi32 user32)
vl_win_warnings(vl_engine)

add_library(vl_embed_client STATIC engine/client/embed_client.cpp)
target_link_libraries(vl_embed_client PUBLIC vl_engine vl_winhost_core)
vl_win_warnings(vl_embed_client)

add_library(vl_secure_storage SHARED plugins/secure_storage.cpp)
set_target_properties(vl_secure_storage PROPERTIES PREFIX "")
target_link_libraries(vl_secure_storage PRIVATE vl_embed_client advapi32)
vl_win_warnings(vl_secure_storage)

# Everything of the host but wWinMain, for the program and its tests.
add_library(vl_win32_host STATIC win32/win32_api.cpp win32/text.cpp win32/console.cpp
  win32/title_bar.cpp win32/registry_reader.cpp win32/win32_window.cpp win32/host_window.cpp)
target_link_libraries(vl_win32_host PUBLIC vl_embed_client vl_secure_storage dwmapi shell32 ole32
  advapi32 user32 gdi32)
vl_win_warnings(vl_win32_host)

set(VL_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/win32/vantorelwick.exe.manifest)
configure_file(win32/vantorelwick.rc.in ${CMAKE_BINARY_DIR}/vantorelwick.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/vantorelwick.rc PROPERTIES
  OBJECT_DEPENDS "${VL_WINHOST_ICON};${VL_MANIFEST_FILE}")
add_executable(Vantorelwick WIN32 win32/main.cpp ${CMAKE_BINARY_DIR}/vantorelwick.rc)
target_link_options(Vantorelwick PRIVATE -municode)
target_link_libraries(Vantorelwick PRIVATE vl_win32_host)
vl_win_warnings(Vantorelwick)

# The app stand-in, installed as data\app.so beside the program, with the other files of "data".
add_library(vl_app_stub SHARED stub/app_stub.cpp)
set_target_properties(vl_app_stub PROPERTIES PREFIX "" OUTPUT_NAME app SUFFIX .so
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data)
target_link_libraries(vl_app_stub PRIVATE vl_embed_client gdi32 user32)
vl_win_warnings(vl_app_stub)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data/assets)
file(TOUCH ${CMAKE_BINARY_DIR}/bin/data/icudtl.dat)

# GoogleTest from Debian's sources, built by this toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()
# One Wine process per test program (its cases run inside); they share the registry of one
# prefix, so they take turns.
function(vl_windows_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} gtest_main)
  vl_win_warnings(${name})
  add_test(NAME windows_host.${name} COMMAND ${name})
  set_tests_properties(windows_host.${name} PROPERTIES
    SKIP_RETURN_CODE 77 RESOURCE_LOCK vl_wine_prefix LABELS windows TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VL_SCREENSHOT_DIR=${VL_SCREENSHOT_DIR}")
endfunction()
vl_windows_test(vl_win32_test TIMEOUT 120 SOURCES tests/win32_test.cpp DEPS vl_win32_host version)
vl_windows_test(vl_host_e2e_test TIMEOUT 300 SOURCES tests/host_e2e_test.cpp
  DEPS vl_winhost_core user32 gdi32 advapi32)
add_dependencies(vl_host_e2e_test Vantorelwick vl_app_stub)
add_dependencies(vl_win32_test Vantorelwick)
