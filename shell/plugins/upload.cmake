# Upload plugin: a file to an HTTP(S) URL and a URL to a file, confined to the per-user folders.
orv_library(shell_plugin_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload.cpp DEPS shell_confine shell_plugin_transfer shell_core PkgConfig::GLIB)
