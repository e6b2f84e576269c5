# The opener's commands (open_url, open_path, reveal_item_in_dir) on top of its link
# interception, through GIO.
orv_library(shell_plugin_opener SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_commands.cpp DEPS shell_confine shell_core PkgConfig::GLIB)
