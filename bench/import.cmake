# A whole import against the fake portal.
if(TARGET citius_import AND TARGET fake_portal_processos_pages AND TARGET fake_portal_app_pages)
  orv_bench(import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp
    DEPS citius_import fake_portal_processos_pages fake_portal_app_pages)
endif()
