# The test executable (the application's start-up with a test context; never installed) and
# the end-to-end tests that drive its window under Xvfb.
if(TARGET orv_run AND TARGET fake_portal_app_pages)
  add_executable(orvanta-test ${CMAKE_CURRENT_LIST_DIR}/orvanta_test_main.cpp)
  target_compile_options(orvanta-test PRIVATE ${ORV_WARNINGS})
  target_link_libraries(orvanta-test PRIVATE orv_run citius_secrets)

  add_executable(app_e2e_test ${CMAKE_CURRENT_LIST_DIR}/app_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_driver.cpp)
  target_include_directories(app_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(app_e2e_test PRIVATE ${ORV_WARNINGS})
  target_compile_definitions(app_e2e_test PRIVATE ORVANTA_TEST_EXE="$<TARGET_FILE:orvanta-test>")
  target_link_libraries(app_e2e_test PRIVATE fake_portal_app_pages citius_secrets PkgConfig::HTTPLIB
    GTest::gtest_main Threads::Threads)
  add_dependencies(app_e2e_test orvanta-test)
  add_test(NAME app_e2e_test COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:app_e2e_test>)
  # RESOURCE_LOCK: concurrent `xvfb-run -a` starts can pick the same display number.
  set_tests_properties(app_e2e_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK xvfb
    ENVIRONMENT "WEBKIT_DISABLE_DMABUF_RENDERER=1;ASAN_OPTIONS=detect_leaks=0")
endif()
