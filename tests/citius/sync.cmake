if(TARGET citius_sync)
orv_test(test_citius_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp DEPS citius_sync)
endif()
