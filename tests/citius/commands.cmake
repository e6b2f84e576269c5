if(TARGET orv_router AND TARGET shell_testing AND TARGET fake_portal_app_pages)
  orv_test(commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
    DEPS orv_router citius_commands shell_testing fake_portal_app_pages)
endif()
