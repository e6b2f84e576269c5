if(TARGET PkgConfig::HTTPLIB)
  orv_test(test_shell_plugins_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_upload_test.cpp
    DEPS shell_plugin_upload shell_testing PkgConfig::HTTPLIB)
endif()
