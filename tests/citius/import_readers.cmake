if(TARGET fake_portal_processos_pages)
  orv_test(processos_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processos_test.cpp
    DEPS citius_processos fake_portal_processos_pages)
  orv_test(parties_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parties_test.cpp
    DEPS citius_parties fake_portal_processos_pages)
  # The import runs through the shell's headless harness and the program's router.
  if(TARGET orv_router AND TARGET shell_testing AND TARGET fake_portal_app_pages)
    orv_test(import_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp
      DEPS citius_import orv_router shell_testing fake_portal_processos_pages fake_portal_app_pages)
  endif()
endif()
