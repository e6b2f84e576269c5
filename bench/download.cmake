# Peak memory while one large document is downloaded from the fake portal and saved.
if(TARGET fake_portal)
  orv_bench(download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp
    DEPS citius_historico fake_portal)
endif()
