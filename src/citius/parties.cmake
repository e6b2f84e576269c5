orv_library(citius_parties SOURCES ${CMAKE_CURRENT_LIST_DIR}/parties.cpp
  DEPS citius_processos citius_client citius_html citius_text citius_error nlohmann_json::nlohmann_json)
