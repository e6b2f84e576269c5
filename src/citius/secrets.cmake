orv_library(citius_secrets SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/secrets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secrets_keystore.cpp
  DEPS shell_json citius_error citius_text PkgConfig::KEYUTILS nlohmann_json::nlohmann_json)
