# The html fuzz target (libFuzzer). Needs clang: configure with -DORV_FUZZ=ON
# -DCMAKE_CXX_COMPILER=clang++ (without ORV_SANITIZE). fuzz/build.sh builds it without CMake.
if(ORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "html_fuzz needs clang++; skipped")
  else()
    # The sources are compiled into the target so libFuzzer's coverage reaches them.
    add_executable(html_fuzz
      ${CMAKE_CURRENT_LIST_DIR}/html_fuzz.cpp
      ${PROJECT_SOURCE_DIR}/src/citius/html.cpp
      ${PROJECT_SOURCE_DIR}/src/citius/html_select.cpp
      ${PROJECT_SOURCE_DIR}/src/citius/html_serialize.cpp
      ${PROJECT_SOURCE_DIR}/src/citius/html_text.cpp
      ${PROJECT_SOURCE_DIR}/src/citius/error.cpp)
    target_include_directories(html_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_compile_options(html_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined)
    target_link_options(html_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(html_fuzz PRIVATE PkgConfig::GUMBO PkgConfig::GLIB
      nlohmann_json::nlohmann_json)
  endif()
endif()
