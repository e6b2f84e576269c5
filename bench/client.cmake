# get_text against the fake portal on loopback.
if(TARGET fake_portal)
  orv_bench(client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp
    DEPS citius_client fake_portal)
endif()
