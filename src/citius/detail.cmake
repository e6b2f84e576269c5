orv_library(citius_detail SOURCES ${CMAKE_CURRENT_LIST_DIR}/detail.cpp
  DEPS citius_html citius_client citius_text citius_error)
