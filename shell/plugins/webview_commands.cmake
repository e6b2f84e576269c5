# Core web-view plugin: web views, their position and size.
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_library(shell_plugin_webview SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview_commands.cpp DEPS shell_plugin_window)
endif()
