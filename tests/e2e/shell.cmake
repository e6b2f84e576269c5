# The shell's window test, under a virtual X server.
if(TARGET shell_gtk AND TARGET PkgConfig::HTTPLIB)
  add_executable(test_e2e_shell ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
  target_include_directories(test_e2e_shell PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_e2e_shell PRIVATE ${ORV_WARNINGS})
  target_link_libraries(test_e2e_shell PRIVATE shell_gtk PkgConfig::HTTPLIB GTest::gtest_main Threads::Threads)
  add_test(NAME test_e2e_shell COMMAND xvfb-run -a $<TARGET_FILE:test_e2e_shell>)
  # GTK and WebKit leave allocations behind at exit that the leak checker would report;
  # concurrent `xvfb-run -a` starts can pick the same display number (RESOURCE_LOCK).
  set_tests_properties(test_e2e_shell PROPERTIES TIMEOUT 180 LABELS e2e RESOURCE_LOCK xvfb
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;WEBKIT_DISABLE_DMABUF_RENDERER=1")
endif()
# The bridge's two script worlds in a bare web view, in both orders, under a virtual X server.
if(TARGET shell_gtk)
  add_executable(test_e2e_bridge_worlds ${CMAKE_CURRENT_LIST_DIR}/bridge_worlds_test.cpp)
  target_include_directories(test_e2e_bridge_worlds PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(test_e2e_bridge_worlds PRIVATE ${ORV_WARNINGS})
  target_link_libraries(test_e2e_bridge_worlds PRIVATE shell_gtk GTest::gtest_main)
  add_test(NAME test_e2e_bridge_worlds COMMAND xvfb-run -a $<TARGET_FILE:test_e2e_bridge_worlds>)
  set_tests_properties(test_e2e_bridge_worlds PROPERTIES TIMEOUT 120 LABELS e2e RESOURCE_LOCK xvfb
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;WEBKIT_DISABLE_DMABUF_RENDERER=1")
endif()
