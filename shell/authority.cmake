orv_embed(shell_acl_authority_data orv_authority_json ${PROJECT_SOURCE_DIR}/shell-config/authority.json)
orv_embed(shell_acl_manifests_data orv_manifests_json ${PROJECT_SOURCE_DIR}/shell-config/manifests.json)
orv_library(shell_acl SOURCES ${CMAKE_CURRENT_LIST_DIR}/authority.cpp
  DEPS shell_acl_authority_data shell_acl_manifests_data shell_core PkgConfig::GLIB nlohmann_json::nlohmann_json)
if(ORV_DEV_ORIGIN)
  target_compile_definitions(shell_acl PRIVATE ORV_DEV_ORIGIN)
endif()
