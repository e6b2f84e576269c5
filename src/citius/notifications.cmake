orv_library(citius_notifications SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp
  DEPS citius_html citius_client citius_text citius_error nlohmann_json::nlohmann_json)
