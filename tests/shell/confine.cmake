orv_test(test_shell_confine SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine_test.cpp DEPS shell_confine_seams)
