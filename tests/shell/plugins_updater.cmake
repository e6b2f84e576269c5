if(TARGET PkgConfig::HTTPLIB)
  orv_test(test_shell_plugins_updater SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_updater_test.cpp
    DEPS shell_plugin_updater shell_testing PkgConfig::HTTPLIB PkgConfig::SODIUM)
endif()
