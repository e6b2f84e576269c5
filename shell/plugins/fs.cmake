# File-system plugin with its scope checks.
orv_library(shell_plugin_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs.cpp DEPS shell_confine shell_plugin_resources shell_core PkgConfig::GLIB)
