# The window, web-view, menu, tray and image commands against the real window, under Xvfb.
if(TARGET shell_gtk AND TARGET shell_plugin_tray AND TARGET PkgConfig::HTTPLIB)
  add_executable(test_e2e_core_commands ${CMAKE_CURRENT_LIST_DIR}/core_commands_test.cpp)
  target_include_directories(test_e2e_core_commands PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(test_e2e_core_commands PRIVATE ${ORV_WARNINGS})
  target_link_libraries(test_e2e_core_commands PRIVATE shell_gtk shell_plugin_window shell_plugin_webview
    shell_plugin_image shell_plugin_menu shell_plugin_tray shell_plugin_resources PkgConfig::HTTPLIB
    GTest::gtest_main Threads::Threads)
  add_test(NAME test_e2e_core_commands COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:test_e2e_core_commands>)
  # GTK and WebKit leave allocations behind at exit that the leak checker would report.
  set_tests_properties(test_e2e_core_commands PROPERTIES TIMEOUT 180 LABELS e2e RESOURCE_LOCK xvfb
    ENVIRONMENT "WEBKIT_DISABLE_DMABUF_RENDERER=1;ASAN_OPTIONS=detect_leaks=0")
endif()
