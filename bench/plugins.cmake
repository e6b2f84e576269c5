orv_bench(plugins_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_bench.cpp
  DEPS shell_plugin_fs shell_plugin_store shell_plugin_opener shell_acl shell_testing)
