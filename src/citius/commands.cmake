# The light commands, their reply records and the managed state (on the shell's async mutex).
if(TARGET shell_core)
  orv_library(citius_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
    DEPS citius_error citius_secrets citius_client shell_core nlohmann_json::nlohmann_json)
endif()
