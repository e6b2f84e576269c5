# Portal client and session tests, against the in-process fake portal.
if(TARGET fake_portal)
  orv_test(client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
    DEPS citius_client fake_portal)
  orv_test(session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    DEPS citius_client citius_secrets fake_portal)
endif()
