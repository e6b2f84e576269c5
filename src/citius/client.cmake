# The portal client: libcurl for HTTP, our WHATWG URL layer (libidn2 for domain names) and zlib
# for gzip bodies. The session operations need the page recognisers and the credential store;
# they are built in once those modules are in the tree.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET GLOBAL libidn2)
find_package(ZLIB REQUIRED)
set(_client_sources ${CMAKE_CURRENT_LIST_DIR}/client.cpp ${CMAKE_CURRENT_LIST_DIR}/client_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_body.cpp)
set(_client_deps citius_error citius_text PkgConfig::CURL PkgConfig::IDN2 ZLIB::ZLIB)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/html.cmake
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/secrets.cmake)
  list(APPEND _client_sources ${CMAKE_CURRENT_LIST_DIR}/client_session.cpp)
  list(APPEND _client_deps citius_html citius_secrets)
endif()
orv_library(citius_client SOURCES ${_client_sources} DEPS ${_client_deps})
