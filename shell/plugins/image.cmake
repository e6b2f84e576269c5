# Core image plugin: RGBA images as resources, decoded with gdk-pixbuf.
if(TARGET PkgConfig::GTK)
  orv_library(shell_plugin_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/image.cpp
    DEPS shell_plugin_fs shell_plugin_resources PkgConfig::GTK)
endif()
