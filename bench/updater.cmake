orv_bench(updater_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_bench.cpp DEPS shell_plugin_updater PkgConfig::SODIUM)
