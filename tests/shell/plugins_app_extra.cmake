orv_test(test_shell_plugins_app_extra SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_app_extra_test.cpp
  DEPS shell_core shell_testing)
