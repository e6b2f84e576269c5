# The permission manifests: their counts and form, the guard between them and the plugins the
# program registers, the README's plugin tables; and the committed file against its generator.
if(TARGET orv_router AND TARGET shell_plugins_gtk_core AND TARGET shell_acl)
  orv_test(test_shell_manifests SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifests_test.cpp
    DEPS orv_router shell_plugins_gtk_core shell_acl shell_testing)
  target_compile_definitions(test_shell_manifests PRIVATE ORV_README="${PROJECT_SOURCE_DIR}/README.md")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME test_shell_manifests_generated
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-manifests.py --check)
