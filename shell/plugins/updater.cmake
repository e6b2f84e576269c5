# Updater plugin: release manifest, minisign signature check (libsodium), atomic install.
orv_library(shell_plugin_updater SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_signature.cpp
  DEPS shell_plugin_transfer shell_core PkgConfig::SODIUM)
