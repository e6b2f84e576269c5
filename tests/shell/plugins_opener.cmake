orv_test(test_shell_plugins_opener SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_opener_test.cpp
  DEPS shell_plugin_opener shell_testing PkgConfig::GLIB)
# A private session bus of its own, so it runs apart from the stub-handler tests.
orv_test(test_shell_plugins_opener_dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_opener_dbus_test.cpp
  DEPS shell_plugin_opener shell_testing PkgConfig::GLIB)
