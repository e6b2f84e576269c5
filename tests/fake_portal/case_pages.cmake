# Case pages: history pager, documents popup, act documents, large grids.
if(TARGET PkgConfig::HTTPLIB AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cmake)
  orv_library(fake_portal_case_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/case_pages.cpp
    DEPS fake_portal)
endif()
