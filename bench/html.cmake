orv_bench(html_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_bench.cpp DEPS citius_html PkgConfig::GUMBO)
