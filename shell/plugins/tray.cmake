# Core tray plugin: a tray icon on the status-notifier mechanism (ayatana appindicator).
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_pkg(AYATANA ayatana-appindicator3-0.1)
  if(TARGET PkgConfig::AYATANA)
    orv_library(shell_plugin_tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
      DEPS shell_plugin_menu shell_plugin_image shell_confine PkgConfig::AYATANA)
  endif()
endif()
