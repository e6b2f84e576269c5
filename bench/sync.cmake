# A whole sync against the fake portal.
if(TARGET citius_sync AND TARGET fake_portal_case_pages AND TARGET fake_portal_processos_pages AND TARGET fake_portal_app_pages)
  orv_bench(sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp
    DEPS citius_sync fake_portal_case_pages fake_portal_processos_pages fake_portal_app_pages)
endif()
