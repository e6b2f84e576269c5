orv_library(citius_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/import.cpp
  DEPS citius_parties citius_processos citius_client citius_error PkgConfig::GLIB nlohmann_json::nlohmann_json)
