# Confinement beneath trusted folders: page-given paths walked through descriptors (openat2).
orv_library(shell_confine SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine.cpp DEPS shell_core)
if(ORV_TESTS)
  # The same with the seams where a test acts between two system calls (confine.h); never
  # linked into the program.
  orv_library(shell_confine_seams SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine.cpp DEPS shell_core)
  target_compile_definitions(shell_confine_seams PUBLIC ORV_CONFINE_SEAMS)
endif()
