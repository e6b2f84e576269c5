# The shell's window: GTK application, main window, web view, IPC scheme, events, links.
if(TARGET PkgConfig::GTK AND TARGET PkgConfig::WEBKIT)
  orv_embed(shell_bridge_js_data orv_shell_bridge_js ${CMAKE_CURRENT_LIST_DIR}/bridge.js)
  orv_embed(shell_bridge_channel_js_data orv_shell_bridge_channel_js ${CMAKE_CURRENT_LIST_DIR}/bridge_channel.js)
  orv_library(shell_gtk SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp
    DEPS shell_core shell_acl shell_json shell_bridge_js_data shell_bridge_channel_js_data shell_plugins_gtk_core PkgConfig::GTK PkgConfig::WEBKIT)
endif()

# Workaround, WebKit's RTTI: Debian's WebKitGTK and JavaScriptCore are built without RTTI and
# call the libstdc++ inline functions they share with us (shared_ptr's release, when a script
# context goes) through the dynamic symbol table, which binds them to this executable's own
# copies. In the sanitizer build those copies check the vptr, find no type information in
# WebKit's vtables and stop the program ("invalid vptr" in _Sp_counted_base, under
# JSC::VM::~VM). Hiding our inline copies keeps WebKit on its own; every program that links the
# window gets the option, and one hidden copy hides the symbol. It can go when
# `nm -D libjavascriptcoregtk-4.1.so.0 | c++filt | grep _Sp_counted_base` lists nothing, or
# when WebKit is built with RTTI; bridge_test's script-context case fails without it.
if(TARGET shell_gtk AND ORV_SANITIZE)
  target_compile_options(shell_gtk PUBLIC -fvisibility-inlines-hidden)
endif()
