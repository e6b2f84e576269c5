# Resources plugin: ids for what plugins keep open between calls; "close".
orv_library(shell_plugin_resources SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources.cpp DEPS shell_core)
