# The schema migrator, its migration scripts built into the library, and a
# helper that gives each database test a migrated database of its own.
file(GLOB VL_MIGRATION_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrations/*.up.sql)
set(VL_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/migrations_embedded.cpp)
add_custom_command(
  OUTPUT ${VL_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_LIST_DIR}/migrations -DOUT=${VL_MIGRATIONS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/migrations_embed.cmake
  DEPENDS ${VL_MIGRATION_FILES} ${CMAKE_CURRENT_LIST_DIR}/migrations_embed.cmake
  COMMENT "Embedding the schema migrations"
  VERBATIM)

# Generated code: built without our warning flags.
add_library(vl_setup_migrations_embedded OBJECT ${VL_MIGRATIONS_CPP})
target_include_directories(vl_setup_migrations_embedded PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(vl_setup_migrations_embedded PRIVATE vl_errors vl_context)

vl_library(vl_setup_migrate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate.cpp $<TARGET_OBJECTS:vl_setup_migrations_embedded>
  DEPS vl_errors vl_context
  PRIVATE_DEPS vl_pg)

vl_test_library(vl_setup_testdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/testdb.cpp
  DEPS vl_errors vl_context vl_pg GTest::gtest
  PRIVATE_DEPS vl_setup_migrate)

vl_test(vl_setup_migrate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/migrations_test.cpp
  DEPS vl_setup_migrate vl_setup_testdb vl_pg
  LABELS db)
# Names of their own clash with the other test files of the batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/migrations_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
