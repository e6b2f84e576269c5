orv_test(commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp DEPS citius_commands)
