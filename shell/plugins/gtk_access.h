#pragma once
// What the GTK-side plugins need of the running shell: run a piece of work on the GTK main
// thread, and find a window (and its web view) by its label. Windows are created in the
// configuration's order as application windows, so the n-th configured window is the
// application window with id n.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/call.h"
#include "shell/config.h"

namespace shell::plugins::gtk {

// Runs `fn()` on the thread that owns the default main context (the GTK thread): at once when
// called there, otherwise from its loop. `fn` may be move-only.
template <typename F>
void on_main(F fn) {
    auto* job = new F(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<F*>(data); });
}

// GTK thread only. Null when no such window exists (never created, or closed).
GtkWindow* find_window(const Config& config, std::string_view label);
// The labels of the windows that exist, in configuration order.
std::vector<std::string> window_labels(const Config& config);
// The web view inside a window (null when none).
WebKitWebView* find_view(GtkWindow* window);

// "window \"{label}\" not found"
std::string window_not_found_text(std::string_view label);

// The window a command is about: the optional "label" argument, else the calling window.
Expected<std::string> target_label(const CommandCall& call);

}  // namespace shell::plugins::gtk
