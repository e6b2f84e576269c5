# The portal client. The session operations need the page recognisers and the credential store;
# they are built in once those modules are in the tree.
set(_client_sources ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
set(_client_deps citius_error citius_text PkgConfig::CURL)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/html.cmake
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/secrets.cmake)
  list(APPEND _client_sources ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp)
  list(APPEND _client_deps citius_html citius_secrets)
endif()
orv_library(citius_client SOURCES ${_client_sources} DEPS ${_client_deps})
