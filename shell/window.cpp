// The main window and its web view: the two roads of a command call (the command scheme, the
// script message channel), event delivery, and what the web view may open or show.
#include "shell/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shell/authority.h"
#include "shell/bridge.h"
#include "shell/json_record.h"
#include "shell/plugins/core_gtk.h"
#include "shell/plugins/opener.h"

namespace shell {

// A call whose arguments are read and parsed off the GTK thread; it is run, in arrival order,
// once that is done.
struct PendingCall {
    std::shared_ptr<detail::Core> core;
    const char* channel = "";
    detail::Invocation inv;
    Decision decision;
    ReplySink sink;
    GInputStream* body = nullptr;  // the scheme request's body; ours, released on the GTK thread
    std::string text;              // the message's arguments: JSON, or a bytes payload as Latin-1
    bool bytes = false;
    std::size_t taken = 0;         // bytes of the arguments read
    bool ready = false;
};

namespace {

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Granted: return "granted";
        case Verdict::Refused: return "refused";
        case Verdict::Unknown: return "unknown";
    }
    return "";
}

void record_request(const char* channel, const std::string& command, const std::string& caller, const char* verdict,
                    std::size_t taken) {
    detail::record(Json{{"kind", "request"}, {"channel", channel}, {"command", command}, {"caller", caller},
                        {"verdict", verdict}, {"bodyBytes", taken}});
}

std::string rejection_json(const std::string& text) {
    return Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- replies --------------------------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, const std::string& origin, const Reply& reply) {
    GBytes* bytes = g_bytes_new(reply.json.data(), reply.json.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.json.size()));
    webkit_uri_scheme_response_set_status(response, reply.ok ? 200 : 400, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}

// The message channel's answer: {"ok": …, "value": …} as text.
void return_envelope(WebKitScriptMessageReply* reply, JSCContext* context, const Reply& answer) {
    const std::string text = std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":" + answer.json + "}";
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// Answers one road of a call; made, called and dropped on the GTK thread, as the engine's
// objects it holds require.
using Finisher = std::function<void(const Reply&)>;

Finisher scheme_finisher(WebKitURISchemeRequest* request, std::string origin) {
    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref);
    return [held, origin = std::move(origin)](const Reply& r) { respond(held.get(), origin, r); };
}

Finisher message_finisher(WebKitScriptMessageReply* reply, JSCContext* context) {
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                   webkit_script_message_reply_unref);
    std::shared_ptr<JSCContext> ctx(JSC_CONTEXT(g_object_ref(context)), g_object_unref);
    return [held, ctx](const Reply& r) { return_envelope(held.get(), ctx.get(), r); };
}

// --- calls and their answers ----------------------------------------------------------------

struct Answer {
    WindowState* w;
    std::uint64_t serial;
    Reply reply;
};

gboolean deliver_answer(gpointer data) {
    std::unique_ptr<Answer> a(static_cast<Answer*>(data));
    WindowState* w = a->w;
    auto it = w->calls.find(a->serial);
    if (it == w->calls.end() || it->second.answered) return G_SOURCE_REMOVE;
    CallRecord& c = it->second;
    c.answered = true;
    c.reply = std::move(a->reply);
    for (const auto& f : c.finishers) f(c.reply);
    c.finishers.clear();
    // A retry of the call on the other road may still come: the answer is kept a while.
    if (c.page_id.empty()) {
        w->calls.erase(it);
        return G_SOURCE_REMOVE;
    }
    w->answered.push_back(a->serial);
    while (w->answered.size() > 64) {
        auto old = w->calls.find(w->answered.front());
        if (old != w->calls.end()) {
            w->call_ids.erase(old->second.page_id);
            w->calls.erase(old);
        }
        w->answered.pop_front();
    }
    return G_SOURCE_REMOVE;
}

// Takes a call that is to run: the sink that answers it, or nothing when it is a retry of a
// call already taken (the same id from the page's bridge), which is then answered with it. A
// navigation that starts cancels the page's fetches, also those already being served, and the
// bridge retries them on the message channel: they must not run twice.
std::optional<ReplySink> track(WindowState* w, const std::string& command, const std::string& page_id, Finisher f) {
    const std::string key = page_id.empty() ? "" : page_id + '\n' + command;
    if (!key.empty()) {
        if (auto known = w->call_ids.find(key); known != w->call_ids.end()) {
            CallRecord& c = w->calls.at(known->second);
            if (c.answered) f(c.reply);
            else c.finishers.push_back(std::move(f));
            return std::nullopt;
        }
    }
    const std::uint64_t serial = w->next_call++;
    CallRecord& c = w->calls[serial];
    c.page_id = key;
    c.finishers.push_back(std::move(f));
    if (!key.empty()) w->call_ids[key] = serial;
    return ReplySink([w, serial](Reply r) {
        g_main_context_invoke(nullptr, deliver_answer, new Answer{w, serial, std::move(r)});
    });
}

// --- reading arguments off the GTK thread ---------------------------------------------------

// The bytes of a Latin-1 string that JavaScriptCore handed over as UTF-8 (code points below 256).
std::optional<std::string> latin1_bytes(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// On a worker thread: takes the arguments (at most the limit) and parses them.
void read_arguments(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* p = static_cast<PendingCall*>(data);
    detail::Invocation& inv = p->inv;
    if (p->body != nullptr) {
        char buf[65536];
        for (;;) {
            const gssize n = g_input_stream_read(p->body, buf, sizeof buf, nullptr, nullptr);
            if (n < 0) {
                inv.args_error = "the request body could not be read";
                break;
            }
            if (n == 0) break;
            p->taken += static_cast<std::size_t>(n);
            if (p->taken > detail::kMaxArgumentBytes) {
                inv.args_error = detail::too_large_reason();
                break;
            }
            p->text.append(buf, static_cast<std::size_t>(n));
        }
    } else {
        p->taken = p->text.size();
        if (p->taken > detail::kMaxArgumentBytes) inv.args_error = detail::too_large_reason();
    }
    if (!inv.args_error) {
        if (p->bytes) {
            inv.args = Json();
            if (p->body != nullptr) {
                inv.bytes = std::move(p->text);
            } else if (auto raw = latin1_bytes(p->text)) {
                inv.bytes = std::move(*raw);
            } else {
                inv.args_error = "the bytes payload holds a character above 255";
            }
        } else if (p->text.empty()) {
            inv.args = Json::object();
        } else if (auto parsed = json::parse_bounded(p->text)) {
            inv.args = std::move(*parsed);
        } else {
            inv.args_error = parsed.error().message;
        }
    }
    p->text.clear();
    p->text.shrink_to_fit();
    g_task_return_boolean(task, TRUE);
}

// Runs, in arrival order, the calls at the front of the window's queue that have been read.
void run_ready(WindowState* w) {
    while (!w->reading.empty() && w->reading.front()->ready) {
        std::unique_ptr<PendingCall> p = std::move(w->reading.front());
        w->reading.pop_front();
        if (p->body != nullptr) g_object_unref(p->body);
        record_request(p->channel, p->inv.command, p->inv.caller.url, verdict_name(p->decision.verdict), p->taken);
        p->core->run(std::move(p->inv), std::move(p->decision), std::move(p->sink));
    }
}

void on_arguments_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    auto* p = static_cast<PendingCall*>(g_task_get_task_data(G_TASK(result)));
    p->ready = true;
    run_ready(w);
}

void read_then_run(WindowState* w, std::unique_ptr<PendingCall> p) {
    PendingCall* raw = p.get();
    w->reading.push_back(std::move(p));
    GTask* task = g_task_new(nullptr, nullptr, on_arguments_read, w);
    g_task_set_task_data(task, raw, nullptr);
    g_task_run_in_thread(task, read_arguments);
    g_object_unref(task);
}

// --- the command scheme ---------------------------------------------------------------------

void on_ipc_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<App::Impl*>(user_data);
    WindowState* w = app->find(webkit_uri_scheme_request_get_web_view(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_h = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::string origin = origin_h != nullptr ? origin_h : "";
    auto not_served = [&](const char* why) {
        record_request("scheme", path != nullptr ? path : "", origin, "not served", 0);
        fail_request(request, why);
    };
    // Only the web view of the window "main" is served.
    if (w == nullptr || w->label != "main") return not_served("not served");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0) return not_served("only POST is served");
    auto command = bridge::command_from_path(path != nullptr ? path : "");
    if (!command) return not_served("no command");

    // The authority decides from what the engine reports (the calling web view and the Origin
    // header it put on the request) before the body is touched: a refused caller's body is
    // never read.
    PendingCall call;
    call.core = app->core;
    call.channel = "scheme";
    call.inv.command = *command;
    call.inv.caller = Caller{w->label, w->label, origin};
    call.decision = app->core->decide(call.inv.command, call.inv.caller);
    Finisher finish = scheme_finisher(request, origin);
    if (call.decision.verdict == Verdict::Refused) {
        record_request("scheme", call.inv.command, origin, "refused", 0);
        finish(Reply{false, rejection_json(not_allowed_text(call.inv.command))});
        return;
    }
    std::string page_id;
    bool bytes = false;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
        if (GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
            if (const char* q = g_uri_get_query(u)) {
                if (GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
                    if (auto* id = static_cast<const char*>(g_hash_table_lookup(params, "id"))) page_id = id;
                    bytes = g_strcmp0(static_cast<const char*>(g_hash_table_lookup(params, "payload")), "bytes") == 0;
                    g_hash_table_unref(params);
                }
            }
            g_uri_unref(u);
        }
    }
    auto sink = track(w, call.inv.command, page_id, std::move(finish));
    if (!sink) return record_request("scheme", call.inv.command, origin, "joined", 0);
    call.sink = std::move(*sink);
    call.bytes = bytes;
    call.body = webkit_uri_scheme_request_get_http_body(request);  // ours to release
    read_then_run(w, std::make_unique<PendingCall>(std::move(call)));
}

// --- the fallback message channel -------------------------------------------------------------

// Workaround, the missing frame on script messages: WebKitGTK (2.50) hands a script message's
// handler the message and its reply, not the frame that sent it, so this channel cannot ask the
// engine who calls, as the scheme road asks for the Origin header. The handler lives in a script
// world of its own, which only the channel's end in the top frame runs in (page script and
// frames cannot see it), and that script's per-document secret stands in for the frame: the
// caller is then the document the web view shows. When the message signal gains its sending frame (a WebKitFrameInfo or the
// like in WebKitUserContentManager's "script-message-with-reply-received"), judge that frame's
// URL instead and drop the secret.
struct MessageSender {
    static bool proven(const WindowState& w, const std::string& token) {
        return token.size() == 32 && (token == w.shown_token || token == w.installed_token);
    }
    static std::string caller_url(const WindowState& w) { return w.url; }
};

// The length of a string or array without copying it (-1 for anything else).
double js_length(JSCContext* ctx, JSCValue* v) {
    if (!jsc_value_is_string(v) && !jsc_value_is_array(v)) return -1;
    auto* fn = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(ctx), "orv-length"));
    if (fn == nullptr) {
        fn = jsc_context_evaluate(ctx, "(function (v) { return v.length; })", -1);
        g_object_set_data_full(G_OBJECT(ctx), "orv-length", fn, g_object_unref);
    }
    JSCValue* n = jsc_value_function_call(fn, JSC_TYPE_VALUE, v, G_TYPE_NONE);
    const double len = n != nullptr && jsc_value_is_number(n) ? jsc_value_to_double(n) : -1;
    if (n != nullptr) g_object_unref(n);
    return len;
}

// A string property with its length (NULs kept), when it is a string of at most `limit`
// characters. `too_long` is set when it is longer.
std::optional<std::string> string_property(JSCContext* ctx, JSCValue* object, const char* name, std::size_t limit,
                                           bool* too_long = nullptr) {
    JSCValue* p = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (p != nullptr && jsc_value_is_string(p)) {
        const double len = js_length(ctx, p);
        if (len >= 0 && len <= static_cast<double>(limit)) {
            GBytes* b = jsc_value_to_string_as_bytes(p);
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
            out = std::string(data != nullptr ? data : "", size);
            g_bytes_unref(b);
        } else if (too_long != nullptr) {
            *too_long = true;
        }
    }
    if (p != nullptr) g_object_unref(p);
    return out;
}

bool has_property(JSCValue* object, const char* name) { return jsc_value_object_has_property(object, name) != FALSE; }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    App::Impl* app = w->app;
    JSCContext* ctx = jsc_value_get_context(value);
    auto answer_now = [&](const std::string& command, const char* verdict, const std::string& text) {
        record_request("message", command, MessageSender::caller_url(*w), verdict, 0);
        return_envelope(reply, ctx, Reply{false, rejection_json(text)});
        return TRUE;
    };
    if (w->label != "main" || !jsc_value_is_object(value)) return answer_now("", "not served", "not served");
    // The secret first: nothing else of a message is read until it proves its sender.
    auto token = string_property(ctx, value, "token", 32);
    if (!token || !MessageSender::proven(*w, *token)) return answer_now("", "not served", "not served");
    auto cmd = string_property(ctx, value, "cmd", detail::kMaxArgumentBytes);
    if (!cmd || cmd->empty()) return answer_now("", "not served", "no command");

    PendingCall call;
    call.core = app->core;
    call.channel = "message";
    call.inv.command = *cmd;
    call.inv.caller = Caller{w->label, w->label, MessageSender::caller_url(*w)};
    call.decision = app->core->decide(call.inv.command, call.inv.caller);
    if (call.decision.verdict == Verdict::Refused)
        return answer_now(call.inv.command, "refused", not_allowed_text(call.inv.command));
    const std::string page_id = string_property(ctx, value, "id", 64).value_or("");
    auto sink = track(w, call.inv.command, page_id, message_finisher(reply, ctx));
    if (!sink) {
        record_request("message", call.inv.command, call.inv.caller.url, "joined", 0);
        return TRUE;
    }
    call.sink = std::move(*sink);
    call.bytes = !has_property(value, "args") && has_property(value, "bytes");
    bool too_long = false;
    if (auto text = string_property(ctx, value, call.bytes ? "bytes" : "args", detail::kMaxArgumentBytes, &too_long)) {
        call.text = std::move(*text);
    } else if (too_long) {
        call.inv.args_error = detail::too_large_reason();
    } else if (call.bytes || has_property(value, "args")) {
        call.inv.args_error = call.bytes ? "the bytes payload is not a string" : "the arguments are not a string";
    }
    if (call.inv.args_error) {
        record_request("message", call.inv.command, call.inv.caller.url, verdict_name(call.decision.verdict), 0);
        app->core->run(std::move(call.inv), std::move(call.decision), std::move(call.sink));
        return TRUE;
    }
    read_then_run(w, std::make_unique<PendingCall>(std::move(call)));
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
    // In the channel's world, whose end forwards it to the bridge over their port: page script
    // has no function of the bridge's to call with an event of its own.
    std::string js = bridge::delivery_script(p->delivery);
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), bridge::kChannelWorld,
                                        nullptr, nullptr, on_delivered, nullptr);
    return G_SOURCE_REMOVE;
}

// --- navigation -------------------------------------------------------------------------------

void record_navigation(const char* kind, const std::string& uri, navigation::Verdict v) {
    detail::record(Json{{"kind", "navigation"},
                        {"what", kind},
                        {"uri", uri},
                        {"verdict", v == navigation::Verdict::Launch ? "launched" : "refused"}});
}

// Carries out a verdict that is not Allow; true when the engine's request is dropped.
bool carry_out(WebKitPolicyDecision* decision, const char* kind, const std::string& uri, navigation::Verdict v) {
    if (v == navigation::Verdict::Allow) return false;
    record_navigation(kind, uri, v);
    if (v == navigation::Verdict::Launch) detail::launch_uri(uri);
    if (decision != nullptr) webkit_policy_decision_ignore(decision);
    return true;
}

navigation::Action action_of(WebKitNavigationAction* action, bool new_window, std::string& uri, std::string& referer) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* u = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    uri = u != nullptr ? u : "";
    SoupMessageHeaders* h = req != nullptr ? webkit_uri_request_get_http_headers(req) : nullptr;
    const char* r = h != nullptr ? soup_message_headers_get_one(h, "Referer") : nullptr;
    referer = r != nullptr ? r : "";
    const guint mods = webkit_navigation_action_get_modifiers(action);
    const bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    navigation::Action a;
    a.uri = uri;
    a.new_window = new_window;
    a.modified_click = link_click && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    a.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    a.referer = referer;
    return a;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    App::Impl* app = w->app;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The engine tells which frame a response is for, not which frame asked for a
        // navigation: the main frame's origin is judged here.
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(rd);
        const std::string uri = req != nullptr && webkit_uri_request_get_uri(req) != nullptr ? webkit_uri_request_get_uri(req) : "";
        return carry_out(decision, "main frame", uri,
                         navigation::decide_main_frame(uri, navigation::asked_for(w->asked, uri), app->origins,
                                                       app->intercept_links));
    }
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    std::string uri, referer;
    const navigation::Action a = action_of(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
        new_window, uri, referer);
    const navigation::Verdict v = navigation::decide_action(a, app->origins, app->intercept_links);
    if (v == navigation::Verdict::Allow) {
        w->asked.emplace_back(uri, navigation::asked_of(a, app->origins));
        if (w->asked.size() > 32) w->asked.pop_front();
        return FALSE;
    }
    return carry_out(decision, new_window ? "new window" : "navigation", uri, v);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    std::string uri, referer;
    const navigation::Action a = action_of(action, true, uri, referer);
    carry_out(nullptr, "new window", uri, navigation::decide_action(a, w->app->origins, w->app->intercept_links));
    return nullptr;  // no window is ever created for the page
}

// Gives the next document a bridge with a secret of its own.
void install_bridge(WindowState* w) {
    w->installed_token = bridge::new_token();
    const std::string page = bridge::script(w->app->intercept_links);
    const std::string channel = bridge::channel_script(w->installed_token);
    WebKitUserScript* scripts[] = {
        webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kChannelWorld, nullptr,
                                         nullptr),
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
    };
    webkit_user_content_manager_remove_all_scripts(w->content);
    for (WebKitUserScript* us : scripts) {
        webkit_user_content_manager_add_script(w->content, us);
        webkit_user_script_unref(us);
    }
}

// The command scheme serves the application's own documents only, and the engine enforces it
// too: a request to it from a frame of another origin is dropped in the web process, so its body
// never reaches this one (the engine copies a request's whole body into this process, on this
// thread, before the scheme handler runs). The command authority still decides on every call
// that arrives. The window loads its page once the rule is in place.
void confine_scheme_then_load(WindowState* w) {
    const std::string dir = w->app->core->paths.cache + "/content-filters";
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    const std::string rules = navigation::scheme_rules(bridge::kScheme, w->app->origins);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, "command-scheme", source, nullptr,
        +[](GObject* src, GAsyncResult* result, gpointer data) {
            auto* ws = static_cast<WindowState*>(data);
            GError* err = nullptr;
            WebKitUserContentFilter* filter =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(src), result, &err);
            if (filter != nullptr) {
                if (ws->content != nullptr) webkit_user_content_manager_add_filter(ws->content, filter);
                webkit_user_content_filter_unref(filter);
            } else {
                std::fprintf(stderr, "shell: the command scheme's frame rule did not compile: %s\n",
                             err != nullptr ? err->message : "no reason given");
            }
            if (err != nullptr) g_error_free(err);
            g_object_unref(src);
            if (ws->view != nullptr) webkit_web_view_load_uri(ws->view, ws->home.c_str());
        },
        w);
    g_bytes_unref(source);
}

gboolean go_home(gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    if (w->view != nullptr) webkit_web_view_load_uri(w->view, w->home.c_str());
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    auto* w = static_cast<WindowState*>(user_data);
    if (event == WEBKIT_LOAD_STARTED) {
        detail::record(Json{{"kind", "load"}, {"event", "started"}});
        install_bridge(w);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners and secret went with it.
        const char* uri = webkit_web_view_get_uri(view);
        w->url = uri != nullptr ? uri : "";
        detail::record(Json{{"kind", "load"}, {"event", "committed"}, {"uri", w->url}});
        w->shown_token = w->installed_token;
        // A document asked for that never passed a response check (about:blank) must not stay
        // in the main frame either: the window goes back to its own page. The engine's own
        // error page (also about:blank) was asked for by nobody and stays.
        const bool asked_for = std::any_of(w->asked.begin(), w->asked.end(),
                                           [&](const auto& a) { return a.first == w->url; });
        w->asked.clear();
        w->app->core->forget_window_listeners(w->label);
        if (navigation::send_home(w->url, asked_for, w->app->origins)) {
            record_navigation("main frame", w->url, navigation::Verdict::Refuse);
            g_idle_add(go_home, w);
        }
    }
}

}  // namespace

// --- navigation rules -------------------------------------------------------------------------

namespace navigation {

namespace {

bool is_web(std::string_view uri) { return !origin_of(uri).empty(); }

bool from_app(const Action& a, const Origins& origins) { return a.referer.empty() || origins.allows(a.referer); }

}  // namespace

std::string origin_of(std::string_view url) {
    const std::string text(url);
    GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (u == nullptr) return "";
    std::string scheme = g_uri_get_scheme(u);
    for (char& c : scheme) c = g_ascii_tolower(c);
    const char* host_c = g_uri_get_host(u);
    std::string host = host_c != nullptr ? host_c : "";
    for (char& c : host) c = g_ascii_tolower(c);
    int port = g_uri_get_port(u);
    g_uri_unref(u);
    if ((scheme != "http" && scheme != "https") || host.empty()) return "";
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) port = -1;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + "://" + host + (port > 0 ? ":" + std::to_string(port) : "");
}

bool Origins::allows(std::string_view url) const {
    const std::string o = origin_of(url);
    return !o.empty() && std::find(list.begin(), list.end(), o) != list.end();
}

bool may_hand_on(const Action& a, const Origins& origins) { return a.user_gesture && from_app(a, origins); }

Asked asked_of(const Action& a, const Origins& origins) {
    return Asked{may_hand_on(a, origins), !a.user_gesture && !from_app(a, origins)};
}

Asked asked_for(const std::deque<std::pair<std::string, Asked>>& asked, std::string_view uri) {
    Asked out;
    bool any = false, all_foreign = true;
    for (const auto& [u, a] : asked) {
        if (u != uri) continue;
        any = true;
        out.hand_on = out.hand_on || a.hand_on;
        all_foreign = all_foreign && a.foreign;
    }
    out.foreign = any && all_foreign;
    return out;
}

std::string scheme_rules(std::string_view scheme, const Origins& origins) {
    auto pattern = [](std::string_view text) {
        std::string out = "^";
        for (char c : text) {
            if (std::strchr(".*+?^$()[]{}|\\", c) != nullptr) out += '\\';
            out += c;
        }
        return out;
    };
    Json frames = Json::array();
    for (const auto& o : origins.list) frames.push_back(pattern(o + "/"));
    Json trigger{{"url-filter", pattern(std::string(scheme) + ":")}};
    if (!frames.empty()) trigger["unless-frame-url"] = std::move(frames);
    return Json::array({Json{{"trigger", trigger}, {"action", {{"type", "block"}}}}}).dump();
}

Verdict decide_action(const Action& a, const Origins& origins, bool intercept_links) {
    switch (plugins::classify_link(a.uri, a.new_window, a.modified_click, intercept_links)) {
        case plugins::LinkAction::OpenExternal:
            return may_hand_on(a, origins) ? Verdict::Launch : Verdict::Refuse;
        case plugins::LinkAction::Refuse:
            return Verdict::Refuse;
        case plugins::LinkAction::Stay:
            break;
    }
    // mailto: and tel: cannot be shown in the web view (it would show an error page instead).
    if (plugins::has_external_scheme(a.uri) && !is_web(a.uri))
        return intercept_links && may_hand_on(a, origins) ? Verdict::Launch : Verdict::Refuse;
    return Verdict::Allow;
}

bool send_home(std::string_view committed, bool asked_for, const Origins& origins) {
    return asked_for && !origins.allows(committed);
}

Verdict decide_main_frame(std::string_view uri, const Asked& asked, const Origins& origins, bool intercept_links) {
    if (asked.foreign) return Verdict::Refuse;
    if (origins.allows(uri)) return Verdict::Allow;
    return intercept_links && asked.hand_on && is_web(uri) ? Verdict::Launch : Verdict::Refuse;
}

}  // namespace navigation

namespace {

// --- windows ----------------------------------------------------------------------------------

Expected<void> create_window(App::Impl* app, const WindowConfig& cfg) {
    const Context& ctx = app->core->context;
    auto url = resolve_window_url(ctx.config, cfg);
    if (!url) return Error{url.error()};

    auto state = std::make_unique<WindowState>();
    state->label = cfg.label;
    state->home = *url;
    state->app = app;
    WindowState* w = state.get();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    w->content = ucm;
    install_bridge(w);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge::kMessageHandler, bridge::kChannelWorld);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + bridge::kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), w);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);  // no inspector, whatever the record says
    webkit_settings_set_enable_javascript(settings, cfg.javascript ? TRUE : FALSE);
    // The engine cannot tell which frame asks for a new window: with this off it asks only for
    // windows opened from a user gesture (a click or key press, and what its handler does for
    // about a second after it), so no frame opens one on its own.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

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
    confine_scheme_then_load(w);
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
    // Where the main frame may be: the front end, and the loopback development origin where
    // the build grants it.
    impl->origins.list.push_back(navigation::origin_of(cfg.frontend_url));
    if (acl::builtin_dev_origin() && !navigation::origin_of(cfg.dev_url).empty())
        impl->origins.list.push_back(navigation::origin_of(cfg.dev_url));
    for (const auto& o : detail::seams().navigable) impl->origins.list.push_back(navigation::origin_of(o));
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
