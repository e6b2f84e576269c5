orv_bench(shell_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp DEPS shell_testing)
