# The in-process stand-in for the portal, linked by every test that talks HTTP.
if(TARGET PkgConfig::HTTPLIB)
  find_package(ZLIB REQUIRED)
  orv_library(fake_portal SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cpp
    DEPS citius_client PkgConfig::HTTPLIB ZLIB::ZLIB Threads::Threads)
  target_include_directories(fake_portal PUBLIC ${PROJECT_SOURCE_DIR}/tests)
endif()
