# Case pages: header, history, notifications and document download. The readers' tests talk to
# the fake portal.
if(TARGET fake_portal_case_pages)
  orv_test(detail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detail_test.cpp
    DEPS citius_detail fake_portal_case_pages)
  orv_test(historico_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/historico_test.cpp
    DEPS citius_historico fake_portal_case_pages)
  orv_test(download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
    DEPS citius_historico fake_portal_case_pages)
  orv_test(notifications_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications_test.cpp
    DEPS citius_notifications fake_portal_case_pages)
endif()
