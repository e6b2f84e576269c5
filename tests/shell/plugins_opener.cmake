orv_test(test_shell_plugins_opener SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_opener_test.cpp
  DEPS shell_plugin_opener shell_testing)
