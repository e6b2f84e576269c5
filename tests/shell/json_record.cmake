orv_test(json_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_record_test.cpp DEPS shell_json)
