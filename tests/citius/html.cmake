orv_test(citius_html_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/html_document_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_select_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_pages_test.cpp
  DEPS citius_html)
