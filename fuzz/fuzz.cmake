# The fuzz targets (libFuzzer, clang only), one executable per entry of fuzz/targets.
# fuzz/build.sh configures the build: clang++, -DORV_FUZZ=ON, and CMAKE_CXX_FLAGS with
# -fsanitize=fuzzer-no-link and the sanitizers, so that libFuzzer's coverage reaches every
# library the targets link, not only the target's own file.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "the fuzz targets need clang++; skipped")
  return()
endif()
if(NOT CMAKE_CXX_FLAGS MATCHES "fuzzer-no-link")
  message(WARNING "CMAKE_CXX_FLAGS lacks -fsanitize=fuzzer-no-link: the libraries get no coverage (use fuzz/build.sh)")
endif()

function(orv_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;DEFINES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  target_compile_options(${name} PRIVATE -g -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

orv_fuzz_target(html_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_fuzz.cpp DEPS citius_html)
orv_fuzz_target(fragment_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragment_fuzz.cpp DEPS citius_html)
if(TARGET citius_sync AND TARGET shell_core)
  foreach(reader processos_tree parties_tree party_detail case_header historico_page
          notifications_grid documents_popup json_record json_value call_args)
    orv_fuzz_target(${reader}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_fuzz.cpp
      DEFINES ORV_FUZZ_READER=${reader}
      DEPS citius_processos citius_parties citius_detail citius_historico citius_notifications
           citius_secrets citius_sync shell_json shell_core)
  endforeach()
endif()
