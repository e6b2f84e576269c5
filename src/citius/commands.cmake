orv_library(citius_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  DEPS citius_error nlohmann_json::nlohmann_json)
