# resources.cpp is part of shell_core (the core plugin every handle-keeping plugin uses);
# this name stays for the plugins and tests that link it.
add_library(shell_plugin_resources INTERFACE)
target_link_libraries(shell_plugin_resources INTERFACE shell_core)
