orv_test(error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
  DEPS citius_error nlohmann_json::nlohmann_json)
orv_test(text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp DEPS citius_text)
