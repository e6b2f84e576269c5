# Whole flows in the test executable's window under Xvfb: the command authority against pages
# of the front-end and of other origins, and an import followed by a sync against the fake portal.
if(TARGET orvanta-test AND TARGET fake_portal_case_pages AND TARGET fake_portal_processos_pages)
  foreach(_flow acl sync)
    set(_t test_e2e_${_flow})
    add_executable(${_t} ${CMAKE_CURRENT_LIST_DIR}/${_flow}_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/script_page.cpp
      ${CMAKE_CURRENT_LIST_DIR}/page_driver.cpp)
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${_t} PRIVATE ${ORV_WARNINGS})
    target_compile_definitions(${_t} PRIVATE ORVANTA_TEST_EXE="$<TARGET_FILE:orvanta-test>"
      ORV_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(${_t} PRIVATE fake_portal_app_pages fake_portal_case_pages fake_portal_processos_pages
      citius_secrets PkgConfig::HTTPLIB GTest::gtest_main Threads::Threads)
    add_dependencies(${_t} orvanta-test)
    add_test(NAME ${_t} COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:${_t}>)
    # RESOURCE_LOCK: concurrent `xvfb-run -a` starts can pick the same display number. GTK and
    # WebKit leave allocations behind at exit that the leak checker would report.
    set_tests_properties(${_t} PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK xvfb
      ENVIRONMENT "WEBKIT_DISABLE_DMABUF_RENDERER=1;ASAN_OPTIONS=detect_leaks=0")
  endforeach()
endif()
# Attacks on the test executable's window, one table: foreign, loopback and front-end pages and
# frames, with real clicks (XTest) where a row needs a user gesture.
pkg_check_modules(XTEST IMPORTED_TARGET x11 xtst)
if(TARGET orvanta-test AND TARGET PkgConfig::XTEST)
  add_executable(test_e2e_attacks ${CMAKE_CURRENT_LIST_DIR}/attacks_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/script_page.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_driver.cpp)
  target_include_directories(test_e2e_attacks PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_e2e_attacks PRIVATE ${ORV_WARNINGS})
  target_compile_definitions(test_e2e_attacks PRIVATE ORVANTA_TEST_EXE="$<TARGET_FILE:orvanta-test>"
    ORV_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(test_e2e_attacks PRIVATE PkgConfig::XTEST PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    GTest::gtest_main Threads::Threads)
  add_dependencies(test_e2e_attacks orvanta-test)
  add_test(NAME test_e2e_attacks COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:test_e2e_attacks>)
  # RESOURCE_LOCK: concurrent `xvfb-run -a` starts can pick the same display number. GTK and
  # WebKit leave allocations behind at exit that the leak checker would report.
  set_tests_properties(test_e2e_attacks PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK xvfb
    ENVIRONMENT "WEBKIT_DISABLE_DMABUF_RENDERER=1;ASAN_OPTIONS=detect_leaks=0")
endif()
