if(TARGET citius_sync)
  orv_test(test_citius_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp DEPS citius_sync)
  if(TARGET fake_portal_case_pages AND TARGET fake_portal_processos_pages AND TARGET fake_portal_app_pages)
    orv_test(test_citius_sync_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_run_test.cpp
      DEPS citius_sync citius_secrets fake_portal_case_pages fake_portal_processos_pages fake_portal_app_pages)
  endif()
endif()
if(TARGET citius_sync AND TARGET orv_router AND TARGET shell_testing AND TARGET fake_portal_app_pages
   AND TARGET fake_portal_case_pages AND TARGET fake_portal_processos_pages)
  orv_test(test_citius_sync_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_command_test.cpp
    DEPS orv_router citius_sync citius_secrets shell_testing fake_portal_app_pages fake_portal_case_pages
    fake_portal_processos_pages)
  target_include_directories(test_citius_sync_command PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
