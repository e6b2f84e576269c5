# The round trip of a local call while a foreign frame floods the command scheme (run under Xvfb).
if(TARGET orvanta-test)
  orv_bench(ipc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/script_page.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/page_driver.cpp DEPS PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
  target_compile_definitions(ipc_bench PRIVATE ORVANTA_TEST_EXE="$<TARGET_FILE:orvanta-test>")
  add_dependencies(ipc_bench orvanta-test)
endif()
