# Confinement beneath trusted folders: page-given paths walked through descriptors (openat2).
orv_library(shell_confine SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine.cpp DEPS shell_core)
