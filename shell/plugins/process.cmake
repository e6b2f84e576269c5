# Process plugin: exit and restart.
orv_library(shell_plugin_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cpp DEPS shell_plugin_resources shell_core PkgConfig::GLIB)
