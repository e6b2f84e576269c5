# The threads many slow downloads hold, against a local server that keeps them waiting.
if(TARGET PkgConfig::HTTPLIB)
  orv_bench(transfers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfers_bench.cpp
    DEPS shell_plugin_upload shell_acl shell_testing PkgConfig::HTTPLIB)
endif()
