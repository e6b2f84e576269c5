#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shell/bridge.h"
#include "shell/plugins/core_gtk.h"
#include "shell/plugins/opener.h"

namespace shell {

namespace {

constexpr gsize kMaxBody = 64u * 1024u * 1024u;

// --- replies --------------------------------------------------------------------------------

struct PendingReply {
    WebKitURISchemeRequest* request;  // owned reference
    std::string origin;
    Reply reply;
};

gboolean finish_scheme_reply(gpointer data) {
    std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
    GBytes* bytes = g_bytes_new(p->reply.json.data(), p->reply.json.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(p->reply.json.size()));
    webkit_uri_scheme_response_set_status(response, p->reply.ok ? 200 : 400, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!p->origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", p->origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(p->request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(p->request);
    return G_SOURCE_REMOVE;
}

void fail_request(WebKitURISchemeRequest* request, const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}

struct PendingMessage {
    WebKitScriptMessageReply* reply;  // owned reference
    JSCContext* context;              // owned reference
    Reply answer;
};

gboolean finish_message_reply(gpointer data) {
    std::unique_ptr<PendingMessage> p(static_cast<PendingMessage*>(data));
    Json envelope{{"ok", p->answer.ok}, {"value", Json::parse(p->answer.json, nullptr, false)}};
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(p->context, text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    g_object_unref(p->context);
    webkit_script_message_reply_unref(p->reply);
    return G_SOURCE_REMOVE;
}

// Reads a request body (a memory stream in practice) with a size limit.
std::optional<std::string> read_body(GInputStream* in) {
    std::string out;
    if (in == nullptr) return out;
    char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxBody) return std::nullopt;
    }
    return out;
}

// --- the command scheme ---------------------------------------------------------------------

void on_ipc_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<App::Impl*>(user_data);
    WindowState* w = app->find(webkit_uri_scheme_request_get_web_view(request));
    // Only the web view of the window "main" is served.
    if (w == nullptr || w->label != "main") return fail_request(request, "not served");

    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_h = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_h != nullptr ? origin_h : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0) return fail_request(request, "only POST is served");

    const char* path = webkit_uri_scheme_request_get_path(request);
    auto command = bridge::command_from_path(path != nullptr ? path : "");
    if (!command) return fail_request(request, "no command");

    detail::Invocation inv;
    inv.command = *command;
    // The engine's values: the calling web view and the Origin header it put on the request.
    inv.caller = Caller{w->label, w->label, origin};
    GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);  // ours to release
    auto body = read_body(body_stream);
    if (body_stream != nullptr) g_object_unref(body_stream);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    bool bytes = uri != nullptr && std::strstr(uri, "?payload=bytes") != nullptr;
    if (!body) {
        inv.args_error = "the request body could not be read";
    } else if (bytes) {
        inv.bytes = std::move(*body);
        inv.args = Json();
    } else if (body->empty()) {
        inv.args = Json::object();
    } else {
        try {
            inv.args = Json::parse(*body);
        } catch (const Json::parse_error& e) {
            inv.args_error = e.what();
        }
    }

    g_object_ref(request);
    app->core->dispatch(std::move(inv), [request, origin](Reply r) {
        auto* p = new PendingReply{request, origin, std::move(r)};
        g_main_context_invoke(nullptr, finish_scheme_reply, p);
    });
}

// --- the fallback message channel -------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    App::Impl* app = w->app;
    JSCContext* ctx = jsc_value_get_context(value);
    auto answer_now = [&](const std::string& text) {
        Json env{{"ok", false}, {"value", text}};
        JSCValue* v = jsc_value_new_string(ctx, env.dump().c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    if (w->label != "main" || !jsc_value_is_object(value)) {
        answer_now("not served");
        return TRUE;
    }
    auto str_prop = [&](const char* name) -> std::optional<std::string> {
        JSCValue* p = jsc_value_object_get_property(value, name);
        std::optional<std::string> out;
        if (p != nullptr && jsc_value_is_string(p)) {
            char* s = jsc_value_to_string(p);
            out = s;
            g_free(s);
        }
        if (p != nullptr) g_object_unref(p);
        return out;
    };
    // The secret proves the message comes from the bridge of the top frame of the document
    // it was made for (frames of other origins cannot read it), so the caller is that page.
    auto token = str_prop("token");
    if (!token || token->empty() || (*token != w->token && *token != w->previous_token)) {
        answer_now("not served");
        return TRUE;
    }
    auto cmd = str_prop("cmd");
    if (!cmd || cmd->empty()) {
        answer_now("no command");
        return TRUE;
    }
    detail::Invocation inv;
    inv.command = *cmd;
    inv.caller = Caller{w->label, w->label, w->url};
    if (auto args = str_prop("args")) {
        try {
            inv.args = Json::parse(*args);
        } catch (const Json::parse_error& e) {
            inv.args_error = e.what();
        }
    } else {
        JSCValue* b = jsc_value_object_get_property(value, "bytes");
        std::string raw;
        if (b != nullptr && jsc_value_is_array(b)) {
            char* json = jsc_value_to_json(b, 0);
            Json arr = Json::parse(json != nullptr ? json : "[]", nullptr, false);
            g_free(json);
            if (arr.is_array())
                for (const auto& x : arr) raw.push_back(static_cast<char>(x.is_number_unsigned() ? x.get<unsigned>() : 0));
        }
        if (b != nullptr) g_object_unref(b);
        inv.bytes = std::move(raw);
        inv.args = Json();
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    app->core->dispatch(std::move(inv), [reply, ctx](Reply r) {
        auto* p = new PendingMessage{reply, ctx, std::move(r)};
        g_main_context_invoke(nullptr, finish_message_reply, p);
    });
    return TRUE;
}

// --- events -----------------------------------------------------------------------------------

struct PendingDelivery {
    App::Impl* app;
    detail::Delivery delivery;
};

void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    // A failed delivery is dropped (no log sink is installed).
    if (err != nullptr) g_error_free(err);
    if (v != nullptr) g_object_unref(v);
}

gboolean deliver_on_main(gpointer data) {
    std::unique_ptr<PendingDelivery> p(static_cast<PendingDelivery*>(data));
    WindowState* w = p->app->find(p->delivery.window);
    if (w == nullptr || w->view == nullptr) return G_SOURCE_REMOVE;
    std::string js = bridge::delivery_script(p->delivery);
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        on_delivered, nullptr);
    return G_SOURCE_REMOVE;
}

// --- navigation -------------------------------------------------------------------------------

void open_external(const char* uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        if (err != nullptr) g_error_free(err);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    guint mods = webkit_navigation_action_get_modifiers(action);
    bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool modified = link_click && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    auto what = plugins::classify_link(uri != nullptr ? uri : "", new_window, modified, w->app->intercept_links);
    switch (what) {
        case plugins::LinkAction::Stay:
            return FALSE;
        case plugins::LinkAction::OpenExternal:
            open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case plugins::LinkAction::Refuse:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri != nullptr &&
        plugins::classify_link(uri, true, false, w->app->intercept_links) == plugins::LinkAction::OpenExternal)
        open_external(uri);
    return nullptr;  // no window is ever created for the page
}

// Gives the next document a bridge with a secret of its own.
void install_bridge(WindowState* w) {
    w->previous_token = w->token;
    w->token = bridge::new_token();
    std::string script = bridge::script(w->token);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts(w->content);
    webkit_user_content_manager_add_script(w->content, us);
    webkit_user_script_unref(us);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    if (event == WEBKIT_LOAD_STARTED) {
        install_bridge(w);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners and secret went with it.
        const char* uri = webkit_web_view_get_uri(view);
        w->url = uri != nullptr ? uri : "";
        w->previous_token.clear();
        w->app->core->forget_window_listeners(w->label);
    }
}

// --- windows ----------------------------------------------------------------------------------

Expected<void> create_window(App::Impl* app, const WindowConfig& cfg) {
    const Context& ctx = app->core->context;
    auto url = resolve_window_url(ctx.config, cfg);
    if (!url) return Error{url.error()};

    auto state = std::make_unique<WindowState>();
    state->label = cfg.label;
    state->app = app;
    WindowState* w = state.get();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    w->content = ucm;
    install_bridge(w);
    w->previous_token.clear();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge::kMessageHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + bridge::kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), w);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);  // no inspector, whatever the record says
    webkit_settings_set_enable_javascript(settings, cfg.javascript ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                              "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    w->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);

    GtkWidget* win = gtk_application_window_new(app->gtk_app);
    w->window = GTK_WINDOW(win);
    gtk_window_set_title(w->window, cfg.title.c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    gtk_window_set_resizable(w->window, cfg.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(w->window, cfg.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(w->window, cfg.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(w->window, cfg.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(w->window, cfg.focus ? TRUE : FALSE);
    if (ctx.window_icon.size() == kWindowIconBytes) {
        GBytes* px = g_bytes_new(ctx.window_icon.data(), ctx.window_icon.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                                    kWindowIconSize, kWindowIconSize * 4);
        gtk_window_set_icon(w->window, icon);
        g_object_unref(icon);
        g_bytes_unref(px);
    }
    // No native file-drop handling of our own: drops are the page's.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, url->c_str());
    if (cfg.maximized) gtk_window_maximize(w->window);
    if (cfg.fullscreen) gtk_window_fullscreen(w->window);
    if (cfg.visible) gtk_widget_show_all(win);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* ws = static_cast<WindowState*>(data);
                         ws->view = nullptr;
                         ws->window = nullptr;
                         if (ws->content != nullptr) g_object_unref(std::exchange(ws->content, nullptr));
                     }),
                     w);
    app->windows.push_back(std::move(state));
    return {};
}

void on_activate(GtkApplication*, gpointer user_data) {
    auto* app = static_cast<App::Impl*>(user_data);
    if (!app->windows.empty()) return;  // activated once
    for (const auto& cfg : app->core->context.config.windows) {
        auto r = create_window(app, cfg);
        if (!r) {
            std::fprintf(stderr, "shell: cannot create window \"%s\": %s\n", cfg.label.c_str(), r.error().c_str());
            app->exit_code = 101;
            g_application_quit(G_APPLICATION(app->gtk_app));
            return;
        }
    }
    if (app->core->setup) {
        AppHandle handle(app->core);
        auto r = app->core->setup(handle);
        if (!r) {
            std::fprintf(stderr, "shell: the setup hook failed: %s\n", r.error().c_str());
            app->exit_code = 101;
            g_application_quit(G_APPLICATION(app->gtk_app));
        }
    }
}

struct ExitRequest {
    App::Impl* app;
    int code;
};

}  // namespace

WindowState* App::Impl::find(std::string_view label) {
    for (auto& w : windows)
        if (w->label == label) return w.get();
    return nullptr;
}

WindowState* App::Impl::find(WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    for (auto& w : windows)
        if (w->view == view) return w.get();
    return nullptr;
}

// --- Builder::build and App -------------------------------------------------------------------

Expected<App> Builder::build(Context context) && {
    if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to initialize the windowing runtime (no display?)"};
    auto paths = Paths::resolve(context.config.identifier);
    if (!paths) return Error{paths.error()};

    // The window, web view, image, menu and tray commands come first, after event, app and path.
    auto gtk_plugins = plugins::gtk_core_plugins();
    parts_->plugins.insert(parts_->plugins.begin(), std::make_move_iterator(gtk_plugins.begin()),
                           std::make_move_iterator(gtk_plugins.end()));
    auto core = detail::assemble(std::move(*parts_), std::move(context), std::move(*paths), std::make_shared<Runtime>());
    if (!core) return Error{core.error()};

    auto impl = std::make_unique<App::Impl>();
    impl->core = *core;
    if (auto* op = dynamic_cast<plugins::OpenerPlugin*>(impl->core->find_plugin("opener")))
        impl->intercept_links = op->intercept_links();

    const Config& cfg = impl->core->context.config;
    // No application id: nothing ties a second start to a running one.
    const char* app_id = cfg.gtk_application_id ? cfg.gtk_application_id->c_str() : nullptr;
    impl->gtk_app = gtk_application_new(app_id, G_APPLICATION_NON_UNIQUE);

    // The engine keeps the page's storage in the per-user folders named by the identifier.
    const Paths& p = impl->core->paths;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", p.data.c_str(),
                                                                     "base-cache-directory", p.cache.c_str(), nullptr);
    impl->web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(impl->web_context, bridge::kScheme, on_ipc_request, impl.get(), nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, bridge::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, bridge::kScheme);

    App::Impl* raw = impl.get();
    impl->core->deliver = [raw](const detail::Delivery& d) {
        g_main_context_invoke(nullptr, deliver_on_main, new PendingDelivery{raw, d});
    };
    impl->core->exit_loop = [raw](int code) {
        g_main_context_invoke(
            nullptr,
            +[](gpointer data) -> gboolean {
                std::unique_ptr<ExitRequest> r(static_cast<ExitRequest*>(data));
                r->app->exit_code = r->code;
                g_application_quit(G_APPLICATION(r->app->gtk_app));
                return G_SOURCE_REMOVE;
            },
            new ExitRequest{raw, code});
    };
    g_signal_connect(impl->gtk_app, "activate", G_CALLBACK(on_activate), raw);
    return App(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(impl_->core); }

void App::run() {
    int status = g_application_run(G_APPLICATION(impl_->gtk_app), 0, nullptr);
    int code = impl_->exit_code.value_or(status);
    // Tasks still running end with the process; plugins write out what they hold (the stores).
    impl_->core->exiting();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace shell
