# The shell's window: GTK application, main window, web view, IPC scheme, events, links.
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_embed(shell_bridge_js_data orv_shell_bridge_js ${CMAKE_CURRENT_LIST_DIR}/bridge.js)
  orv_library(shell_gtk SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp
    DEPS shell_core shell_bridge_js_data shell_plugins_gtk_core PkgConfig::GTK PkgConfig::WEBKIT)
endif()
