# Core menu plugin: native GTK menus that page script builds (menu bars, pop-ups, tray menus).
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_library(shell_plugin_menu SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
    DEPS shell_plugin_window shell_plugin_image PkgConfig::GTK PkgConfig::WEBKIT)
endif()
