orv_library(citius_historico SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/historico.cpp
  ${CMAKE_CURRENT_LIST_DIR}/historico_download.cpp
  DEPS citius_html citius_client citius_text citius_error PkgConfig::PCRE2)
