# The installer proper: plan, engine, progress events, service units, command line.
find_package(CURL REQUIRED)

vl_library(vl_setup
  SOURCES
    api_client.cpp
    app.cpp
    cli.cpp
    engine.cpp
    events.cpp
    files.cpp
    gojson.cpp
    install.cpp
    linux_steps.cpp
    operations.cpp
    paths.cpp
    plan.cpp
    preflight.cpp
    services.cpp
    units.cpp
    url.cpp
    wsl.cpp
  DEPS vl_context vl_errors nlohmann_json::nlohmann_json
  PRIVATE_DEPS vl_files vl_json vl_process vl_text vl_pg vl_agent_state fmt::fmt CURL::libcurl
               OpenSSL::Crypto)
# The installation steps apply the schema through the migrator when it is built.
if(TARGET vl_setup_migrate)
  target_link_libraries(vl_setup PUBLIC vl_setup_migrate)
endif()

vl_test(vl_setup_test
  SOURCES
    api_client_test.cpp
    cli_test.cpp
    engine_test.cpp
    events_test.cpp
    plan_test.cpp
    units_test.cpp
  DEPS vl_setup vl_text vl_testsupport CURL::libcurl
  TIMEOUT 120)

# Tests that run the installer's steps for real (PostgreSQL 15's programs, the
# real server and agent, the test engine) as the unprivileged test user in a
# network namespace of their own; see as_test_user.cpp.
vl_test(vl_setup_host_test
  SOURCES
    app_test.cpp
    as_test_user.cpp
    fake_host.cpp
    install_test.cpp
    postgres_step_test.cpp
    preflight_test.cpp
    wsl_test.cpp
  DEPS vl_setup vl_pg vl_testsupport OpenSSL::Crypto
  LABELS db
  TIMEOUT 300)
add_dependencies(vl_setup_host_test vl-quorlane vl-agent)
target_compile_definitions(vl_setup_host_test PRIVATE
  VL_QUORLANE_BIN="$<TARGET_FILE:vl-quorlane>" VL_AGENT_BIN="$<TARGET_FILE:vl-agent>")
