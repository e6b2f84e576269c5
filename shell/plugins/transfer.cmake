# HTTP(S) transfers (libcurl) shared by the upload and updater plugins.
orv_library(shell_plugin_transfer SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp DEPS PkgConfig::CURL shell_core)
