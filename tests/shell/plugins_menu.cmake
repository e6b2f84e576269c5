# Menu and tray commands with a GTK loop of their own, under a virtual X server.
if(TARGET shell_plugin_menu AND TARGET shell_plugin_tray)
  add_executable(test_shell_plugins_menu ${CMAKE_CURRENT_LIST_DIR}/plugins_menu_test.cpp)
  target_include_directories(test_shell_plugins_menu PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_shell_plugins_menu PRIVATE ${ORV_WARNINGS})
  target_link_libraries(test_shell_plugins_menu PRIVATE shell_plugin_menu shell_plugin_tray shell_acl shell_testing
    GTest::gtest_main Threads::Threads)
  add_test(NAME test_shell_plugins_menu COMMAND xvfb-run -a $<TARGET_FILE:test_shell_plugins_menu>)
  # GTK leaves allocations behind at exit that the leak checker would report.
  set_tests_properties(test_shell_plugins_menu PROPERTIES TIMEOUT 120 LABELS e2e RESOURCE_LOCK xvfb
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
