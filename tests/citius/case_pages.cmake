# Case pages: header, history, notifications and document download.
orv_test(detail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detail_test.cpp DEPS citius_detail)
orv_test(historico_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/historico_test.cpp DEPS citius_historico)
orv_test(download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp DEPS citius_historico)
orv_test(notifications_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications_test.cpp
  DEPS citius_notifications)
