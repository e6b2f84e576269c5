if(TARGET citius_sync)
  orv_test(test_citius_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp DEPS citius_sync)
  if(TARGET fake_portal_case_pages AND TARGET fake_portal_processos_pages AND TARGET fake_portal_app_pages)
    orv_test(test_citius_sync_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_run_test.cpp
      DEPS citius_sync citius_secrets fake_portal_case_pages fake_portal_processos_pages fake_portal_app_pages)
  endif()
endif()
