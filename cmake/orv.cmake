# Shared build helpers. Each module keeps a small <module>.cmake fragment beside its sources
# that calls orv_library / orv_test, so modules can be added without touching one shared list.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

# pkg-config modules become imported targets PkgConfig::<NAME>; missing optional ones are skipped
# so a machine without the window libraries can still build the connector.
macro(orv_pkg name)
  pkg_check_modules(${name} IMPORTED_TARGET ${ARGN})
endmacro()
orv_pkg(GLIB REQUIRED glib-2.0 gio-2.0 gobject-2.0)
orv_pkg(CURL REQUIRED libcurl)
orv_pkg(GUMBO REQUIRED gumbo)
orv_pkg(PCRE2 REQUIRED libpcre2-8)
orv_pkg(KEYUTILS REQUIRED libkeyutils)
orv_pkg(SODIUM REQUIRED libsodium)
orv_pkg(HTTPLIB cpp-httplib)
orv_pkg(GTK gtk+-3.0)
orv_pkg(WEBKIT webkit2gtk-4.1 javascriptcoregtk-4.1 libsoup-3.0)

set(ORV_WARNINGS -Wall -Wextra)
if(ORV_WERROR)
  list(APPEND ORV_WARNINGS -Werror)
endif()
if(ORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# orv_library(<target> SOURCES ... [DEPS ...])
function(orv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# orv_test(<target> SOURCES ... [DEPS ...] [TIMEOUT s] [LABELS ...])
# One CTest test per executable: the cases of one executable share fixtures (key-store names,
# ports) and run in sequence; executables run in parallel.
function(orv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_compile_definitions(${name} PRIVATE ORV_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# Includes every *.cmake fragment of a folder, in name order.
macro(orv_include_fragments dir)
  file(GLOB _frags CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT _frags)
  foreach(_f ${_frags})
    include(${_f})
  endforeach()
endmacro()

# orv_embed(<target> <symbol> <file>): a static library holding the file's bytes as
# `extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;`
# (a NUL byte follows the data so text files can be read as C strings).
function(orv_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()
