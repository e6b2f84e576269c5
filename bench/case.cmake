# Case pages: history and notifications parsing, documents download from the fake portal.
if(TARGET fake_portal_case_pages)
  orv_bench(case_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/case_bench.cpp
    DEPS citius_historico citius_notifications fake_portal_case_pages)
endif()
