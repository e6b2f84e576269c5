orv_test(processos_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processos_test.cpp DEPS citius_processos)
orv_test(parties_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parties_test.cpp DEPS citius_parties)
# The run needs the client's session operations.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/citius/client_session.cpp)
  orv_test(import_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_test.cpp DEPS citius_import)
endif()
