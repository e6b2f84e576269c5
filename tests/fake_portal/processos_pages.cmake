# Processos page, processes tree, parties and party detail pages.
if(TARGET PkgConfig::HTTPLIB AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cmake)
  orv_library(fake_portal_processos_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/processos_pages.cpp
    DEPS fake_portal)
endif()
