set(_sync_deps citius_import citius_processos citius_parties citius_detail citius_historico
    citius_notifications citius_client)
set(_sync_ready ON)
foreach(_t ${_sync_deps})
  if(NOT TARGET ${_t})
    set(_sync_ready OFF)
  endif()
endforeach()
if(_sync_ready)
  orv_library(citius_sync SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_run.cpp
    DEPS ${_sync_deps} citius_text citius_error shell_json PkgConfig::GLIB)
endif()
