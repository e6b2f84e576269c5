orv_test(test_shell_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/async_mutex_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/road_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_queue_test.cpp
  DEPS shell_testing)
