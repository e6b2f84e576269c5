# Login and start pages for the application's command and end-to-end tests.
if(TARGET PkgConfig::HTTPLIB)
  orv_library(fake_portal_app_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_pages.cpp DEPS fake_portal)
endif()
