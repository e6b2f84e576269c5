# File-system plugin with its scope checks.
orv_library(shell_plugin_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs.cpp DEPS shell_confine shell_plugin_resources shell_core PkgConfig::GLIB)
if(ORV_TESTS)
  # Over the confinement's test seams, for the tests that swap folders under a watcher.
  orv_library(shell_plugin_fs_seams SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs.cpp
    DEPS shell_confine_seams shell_plugin_resources shell_core PkgConfig::GLIB)
endif()
