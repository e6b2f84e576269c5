# The opener's commands (open_url, open_path, reveal_item_in_dir) on top of its link
# interception, through GIO; the private copies open_path hands on, and the ZIP directory reader
# that tells an office document from an archive.
orv_library(shell_plugin_opener SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_copy.cpp ${CMAKE_CURRENT_LIST_DIR}/zip_directory.cpp DEPS shell_confine shell_core PkgConfig::GLIB)
