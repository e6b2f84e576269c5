# Core window plugin (getters and the maximize toggle) and the GTK access its GTK-side
# siblings share: main-thread work, windows by label.
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_library(shell_plugin_window SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gtk_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_commands.cpp
    DEPS shell_core PkgConfig::GTK PkgConfig::WEBKIT)
endif()
