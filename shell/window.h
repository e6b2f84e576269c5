#pragma once
// The GTK part of the shell: the application object, the main window and its web view, the
// command scheme and the fallback message channel, event delivery and link interception.
// Its public face is Builder::build and App::run (shell/app.h).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/core.h"

namespace shell {

struct WindowState {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    App::Impl* app = nullptr;
    // The message channel's secrets: each document gets its own, so a page that is going away
    // (in another web process, perhaps) cannot speak for the next one. `previous` is the
    // current document's while a navigation is pending; `url` is the committed document's.
    std::string token;
    std::string previous_token;
    std::string url;
};

struct App::Impl {
    std::shared_ptr<detail::Core> core;
    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool intercept_links = false;
    std::vector<std::unique_ptr<WindowState>> windows;
    std::optional<int> exit_code;

    WindowState* find(std::string_view label);
    WindowState* find(WebKitWebView* view);
};

}  // namespace shell
