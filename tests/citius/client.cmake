# Portal client and session tests, against the in-process fake portal; the URL layer's tables.
orv_test(url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  DEPS citius_client nlohmann_json::nlohmann_json)
if(TARGET fake_portal)
  orv_test(client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
    DEPS citius_client fake_portal)
  orv_test(session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    DEPS citius_client citius_secrets fake_portal)
endif()
