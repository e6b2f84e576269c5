# The GTK-side core plugins in one list, for the shell to register.
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_pkg(AYATANA ayatana-appindicator3-0.1)
  if(TARGET PkgConfig::AYATANA)
    orv_library(shell_plugins_gtk_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_gtk.cpp
      DEPS shell_plugin_window shell_plugin_webview shell_plugin_image shell_plugin_menu shell_plugin_tray)
  endif()
endif()
