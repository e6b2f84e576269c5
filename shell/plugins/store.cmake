# Store plugin: key-value stores as JSON files in the data folder.
orv_library(shell_plugin_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/store.cpp DEPS shell_confine shell_json shell_plugin_resources shell_core)
