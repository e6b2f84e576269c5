if(TARGET shell_plugin_image)
  orv_test(test_shell_plugins_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_image_test.cpp
    DEPS shell_plugin_image shell_acl shell_testing)
endif()
