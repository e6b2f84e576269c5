orv_test(citius_html_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/html_document_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_fragment_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_select_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_pages_test.cpp
  DEPS citius_html PkgConfig::GUMBO)
target_compile_definitions(citius_html_test PRIVATE ORV_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
# Every reader over the fuzz seeds, the kept crash inputs and an over-nested page.
if(TARGET fake_portal AND TARGET citius_sync AND TARGET shell_core)
  orv_test(citius_html_readers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_readers_test.cpp
    DEPS citius_processos citius_parties citius_detail citius_historico citius_notifications
         citius_secrets citius_sync shell_json shell_core fake_portal)
  target_compile_definitions(citius_html_readers_test PRIVATE
    ORV_FUZZ_TARGETS="${PROJECT_SOURCE_DIR}/fuzz/targets")
endif()
