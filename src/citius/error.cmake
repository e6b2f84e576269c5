orv_library(citius_text SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/html_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_encoding.cpp)
orv_library(citius_error SOURCES ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  DEPS citius_text PkgConfig::GLIB nlohmann_json::nlohmann_json)
