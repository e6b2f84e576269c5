# Start-up and command round-trip figures of the real window (run under Xvfb).
if(TARGET orvanta-test)
  orv_bench(app_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/page_driver.cpp
    DEPS PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
  target_compile_definitions(app_bench PRIVATE ORVANTA_TEST_EXE="$<TARGET_FILE:orvanta-test>")
  add_dependencies(app_bench orvanta-test)
endif()
