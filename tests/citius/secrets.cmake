orv_test(secrets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
  DEPS citius_secrets PkgConfig::KEYUTILS)
# The same tests as an unprivileged user, in a session keyring of its own.
add_test(NAME secrets_test_nonroot
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/secrets_nonroot.sh $<TARGET_FILE:secrets_test>)
set_tests_properties(secrets_test_nonroot PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
