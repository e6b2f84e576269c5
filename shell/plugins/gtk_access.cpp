/*
 * Maps configured window labels to live GTK windows and finds the web view inside one. A label's
 * index in config.windows, plus one, is the application-window id that application_window searches
 * for among the current toplevels. window_labels uses the same lookup, so it reports only windows
 * that still exist. target_label lets a command name another window through its "label" argument
 * and otherwise uses the calling window.
 */
#include "shell/plugins/gtk_access.h"

namespace shell::plugins::gtk {

namespace {

// Returns the first toplevel application window with this id, or null. Only the list is freed; the
// windows in it stay with GTK.
GtkWindow* application_window(guint id) {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = tops; l != nullptr; l = l->next) {
        if (!GTK_IS_APPLICATION_WINDOW(l->data)) continue;
        if (gtk_application_window_get_id(GTK_APPLICATION_WINDOW(l->data)) == id) {
            found = GTK_WINDOW(l->data);
            break;
        }
    }
    g_list_free(tops);
    return found;
}

// Searches depth-first through containers and stops at the first web view found. A widget that is
// neither a web view nor a container ends that branch with null.
WebKitWebView* view_in(GtkWidget* w) {
    if (w == nullptr) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    WebKitWebView* found = nullptr;
    for (GList* l = kids; l != nullptr && found == nullptr; l = l->next) found = view_in(GTK_WIDGET(l->data));
    g_list_free(kids);
    return found;
}

}  // namespace

GtkWindow* find_window(const Config& config, std::string_view label) {
    // Ids start at 1, so configured window 0 is application window 1. A label that is not in the
    // config gives null without a search.
    for (std::size_t i = 0; i < config.windows.size(); ++i)
        if (config.windows[i].label == label) return application_window(static_cast<guint>(i + 1));
    return nullptr;
}

std::vector<std::string> window_labels(const Config& config) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < config.windows.size(); ++i)
        if (application_window(static_cast<guint>(i + 1)) != nullptr) out.push_back(config.windows[i].label);
    return out;
}

WebKitWebView* find_view(GtkWindow* window) { return view_in(GTK_WIDGET(window)); }

std::string window_not_found_text(std::string_view label) {
    return "window \"" + std::string(label) + "\" not found";
}

Expected<std::string> target_label(const CommandCall& call) {
    const Json& args = call.args();
    // Args that are not an object, or have no "label" or a null one, mean the calling window. A
    // present label that is not a string is rejected by arg.
    if (!args.is_object() || !args.contains("label") || args["label"].is_null()) return call.window_label();
    return call.arg<std::string>("label");
}

}  // namespace shell::plugins::gtk
