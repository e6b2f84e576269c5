orv_test(test_shell_plugins_os SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_os_test.cpp
  DEPS shell_plugin_os shell_acl shell_testing)
