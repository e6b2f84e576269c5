orv_library(shell_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_record.cpp
  DEPS nlohmann_json::nlohmann_json)
