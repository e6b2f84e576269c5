orv_test(test_shell_plugins_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_fs_test.cpp
  DEPS shell_plugin_fs_seams shell_plugin_resources shell_acl shell_testing)
