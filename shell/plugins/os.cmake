# OS-information plugin.
orv_library(shell_plugin_os SOURCES ${CMAKE_CURRENT_LIST_DIR}/os.cpp DEPS shell_core)
