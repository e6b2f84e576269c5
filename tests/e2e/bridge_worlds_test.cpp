// The bridge and the message channel's end in the real engine, in a bare web view: the two
// document-start scripts live in different script worlds, which the engine runs in either
// order. Here each order is forced (each script evaluated in its world in turn); in both the
// port is handed over once, and calls and events then go through it, in order, each once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.h"

namespace {

using shell::Json;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// What the channel's handler was sent, and its answers: the command and its arguments, or the
// listener id 7 for the event plugin's listen.
struct Channel {
    std::vector<std::string> calls;
};

std::string text_of(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v != nullptr && jsc_value_is_string(v)) {
        GBytes* b = jsc_value_to_string_as_bytes(v);  // NULs kept
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
        out.assign(d != nullptr ? d : "", n);
        g_bytes_unref(b);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* channel = static_cast<Channel*>(data);
    const std::string cmd = text_of(value, "cmd");
    const bool bytes = jsc_value_object_has_property(value, "bytes") != FALSE;
    const std::string args = text_of(value, bytes ? "bytes" : "args");
    channel->calls.push_back(cmd);
    Json answer;
    if (text_of(value, "token") != kToken) answer = {{"ok", false}, {"value", "not served"}};
    else if (cmd == "plugin:event|listen") answer = {{"ok", true}, {"value", 7}};
    else answer = {{"ok", true}, {"value", {{"cmd", cmd}, {bytes ? "bytes" : "args", bytes ? Json(args.size()) : Json(args)}}}};
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

struct Wait {
    bool done = false;
    std::string value;  // the result as JSON, or "error: …"
};

void finished(GObject* view, GAsyncResult* result, gpointer data, bool async_function) {
    auto* w = static_cast<Wait*>(data);
    GError* err = nullptr;
    JSCValue* v = async_function
                      ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err)
                      : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v != nullptr) {
        char* json = jsc_value_to_json(v, 0);
        w->value = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(v);
    } else {
        w->value = std::string("error: ") + (err != nullptr ? err->message : "?");
    }
    if (err != nullptr) g_error_free(err);
    w->done = true;
}

void until(const bool& done) {
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
}

// Evaluates a script in a world (nullptr: the page's); its value as JSON.
std::string evaluate(WebKitWebView* view, const std::string& js, const char* world) {
    Wait w;
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), world, nullptr, nullptr,
                                        +[](GObject* v, GAsyncResult* r, gpointer d) { finished(v, r, d, false); }, &w);
    until(w.done);
    return w.value;
}

// Runs the body of an async function in the page's world; its resolved value as JSON.
std::string run_async(WebKitWebView* view, const std::string& body) {
    Wait w;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* r, gpointer d) { finished(v, r, d, true); }, &w);
    until(w.done);
    return w.value;
}

class BridgeWorlds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        content_ = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content_, shell::bridge::kMessageHandler,
                                                                                shell::bridge::kChannelWorld);
        g_signal_connect(content_, (std::string("script-message-with-reply-received::") + shell::bridge::kMessageHandler).c_str(),
                         G_CALLBACK(on_message), &channel_);
        view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, nullptr)));
        bool loaded = false;
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(view_, "<!doctype html><title>worlds</title><p>worlds</p>", "http://127.0.0.1:9/");
        until(loaded);
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
        ASSERT_TRUE(loaded);
    }
    void TearDown() override {
        if (view_ != nullptr) g_object_unref(view_);
        if (content_ != nullptr) g_object_unref(content_);
    }

    Channel channel_;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

TEST_P(BridgeWorlds, ThePortIsHandedOverInEitherOrderAndCarriesCallsAndEvents) {
    const bool bridge_first = GetParam();
    const std::string page = shell::bridge::script(false);
    const std::string end = shell::bridge::channel_script(kToken);
    if (bridge_first) {
        EXPECT_EQ(evaluate(view_, page, nullptr), "undefined");
        EXPECT_EQ(evaluate(view_, end, shell::bridge::kChannelWorld), "undefined");
    } else {
        EXPECT_EQ(evaluate(view_, end, shell::bridge::kChannelWorld), "undefined");
        EXPECT_EQ(evaluate(view_, page, nullptr), "undefined");
    }
    // The channel's end is the channel world's alone; the page's world has no delivery function,
    // and page script that announces a bridge of its own is offered no port.
    EXPECT_EQ(evaluate(view_, "[typeof window.__orvChannel, typeof window.__orvBridge.deliver]", nullptr),
              R"(["undefined","undefined"])");
    EXPECT_EQ(evaluate(view_,
                       "const offered = [];"
                       "window.addEventListener('orv-channel-port', (e) => offered.push(e.ports.length), true);"
                       "window.dispatchEvent(new Event('orv-bridge-here')); offered",
                       nullptr),
              "[]");

    // The command scheme is not registered here: every call takes the message channel.
    // Three bytes, as one character each: 0, 1 and 255 (two bytes of UTF-8).
    EXPECT_EQ(nlohmann::json::parse(run_async(view_, R"JS(
const B = window.__orvBridge;
window.got = [];
const id = await B.listen('citius-sync', (e) => window.got.push([e.id, e.payload]));
const a = await B.invoke('first', {n: 1});
const b = await B.invoke('second', new Uint8Array([0, 1, 255]));
return [id, a, b];
)JS")),
              nlohmann::json::parse(R"([7,{"cmd":"first","args":"{\"n\":1}"},{"cmd":"second","bytes":4}])"));
    EXPECT_EQ(channel_.calls, (std::vector<std::string>{"plugin:event|listen", "first", "second"}));

    for (int n = 1; n <= 3; ++n) {
        const std::string js = shell::bridge::delivery_script({"main", "citius-sync", Json{{"n", n}}, {1}});
        EXPECT_EQ(evaluate(view_, js, shell::bridge::kChannelWorld), "true");
    }
    EXPECT_EQ(run_async(view_, R"JS(
for (let i = 0; i < 200 && window.got.length < 3; i++) await new Promise((r) => setTimeout(r, 10));
await new Promise((r) => setTimeout(r, 100));
return window.got;
)JS"),
              R"([[7,{"n":1}],[7,{"n":2}],[7,{"n":3}]])");
}

INSTANTIATE_TEST_SUITE_P(Orders, BridgeWorlds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BridgeFirst" : "ChannelFirst"; });

}  // namespace
