# The rest of the core app plugin, around the one that names the application.
orv_library(shell_plugin_app_extra SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_extra.cpp DEPS shell_core)
