orv_test(test_shell_authority SOURCES ${CMAKE_CURRENT_LIST_DIR}/authority_test.cpp DEPS shell_acl shell_testing)
