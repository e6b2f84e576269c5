orv_test(test_shell_plugins_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_store_test.cpp
  DEPS shell_plugin_store shell_plugin_resources shell_acl shell_testing)
