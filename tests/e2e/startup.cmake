orv_test(startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp DEPS orv_context_thread)
