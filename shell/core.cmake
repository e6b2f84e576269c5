# The shell without GTK: runtime, mutex, paths, configuration, calls, events, argument readers,
# core plugins and the headless test harness.
orv_embed(shell_config_data orv_shell_config_json ${PROJECT_SOURCE_DIR}/shell-config/config.json)
set(_shell_embeds shell_config_data)
set(_shell_defs)
# The updater key and the window icon are the program's files; a build without them still
# works (no key, no icon) until they are there.
if(EXISTS ${PROJECT_SOURCE_DIR}/shell-config/updater.pubkey)
  orv_embed(shell_updater_pubkey_data orv_shell_updater_pubkey ${PROJECT_SOURCE_DIR}/shell-config/updater.pubkey)
  list(APPEND _shell_embeds shell_updater_pubkey_data)
  list(APPEND _shell_defs ORV_HAS_UPDATER_PUBKEY)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/shell-config/window-icon.rgba)
  orv_embed(shell_window_icon_data orv_shell_window_icon ${PROJECT_SOURCE_DIR}/shell-config/window-icon.rgba)
  list(APPEND _shell_embeds shell_window_icon_data)
  list(APPEND _shell_defs ORV_HAS_WINDOW_ICON)
endif()

orv_library(shell_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_embedded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/app_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/app_extra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/pending.cpp
  DEPS ${_shell_embeds} shell_json PkgConfig::GLIB nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(shell_core PRIVATE ${_shell_defs})
# Standalone Asio, header-only.
target_compile_definitions(shell_core PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)

orv_library(shell_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing.cpp DEPS shell_core)
