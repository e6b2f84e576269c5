orv_library(citius_html SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/html.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_nesting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_serialize.cpp
  DEPS citius_text citius_error PkgConfig::GUMBO)
