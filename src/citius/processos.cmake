orv_library(citius_processos SOURCES ${CMAKE_CURRENT_LIST_DIR}/processos.cpp
  DEPS citius_client citius_html citius_text citius_error)
