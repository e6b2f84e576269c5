if(TARGET shell_gtk)
  orv_test(test_shell_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp DEPS shell_gtk)
endif()
