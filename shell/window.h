#pragma once
// The GTK part of the shell: the application object, the main window and its web view, the
// command scheme and the fallback message channel, event delivery, links and navigation.
// Its public face is Builder::build and App::run (shell/app.h).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/core.h"

namespace shell {

namespace navigation {

// "scheme://host[:port]" of an http or https URL, lower case, the default port left out;
// empty for anything else.
std::string origin_of(std::string_view url);

// The origins whose pages the main frame may show: the front end's, and the loopback
// development origin in development and test builds.
struct Origins {
    std::vector<std::string> list;
    bool allows(std::string_view url) const;
};

enum class Verdict {
    Allow,   // the engine goes on
    Launch,  // handed to the desktop's default handler, not loaded
    Refuse,  // dropped
};

// What the engine tells of a navigation or a new-window request before anything loads. It
// does not tell which frame asks; the Referer, when there is one, names the asking document.
struct Action {
    std::string_view uri;
    bool new_window = false;      // window.open, a link with target="_blank"
    bool modified_click = false;  // a link clicked with Ctrl or Shift held
    bool user_gesture = false;
    std::string_view referer;
};

// Links and new windows: a new window is never made; one the user asked for, of an http,
// https, mailto or tel URL, from no document known to be foreign, goes to the desktop (with
// the opener's link interception); so do mailto and tel navigations, which the web view
// cannot show. Everything else is allowed here; the main frame's origin is judged when its
// response arrives (decide_main_frame).
Verdict decide_action(const Action& action, const Origins& origins, bool intercept_links);
// Whether an Allow of decide_action may be handed to the desktop if it turns out to leave
// the allowed origins in the main frame: the user asked, from no document known to be foreign.
bool may_hand_on(const Action& action, const Origins& origins);

// What a navigation that decide_action allowed tells of the main-frame response that may
// follow. The action does not say which frame it targets and the response does not say who
// asked: the window joins them by URI.
struct Asked {
    bool hand_on = false;  // may_hand_on
    // Asked for without a user gesture by a document of another origin (its Referer): a
    // foreign frame choosing the window's page. With no Referer nothing is known of the asker.
    bool foreign = false;
};
Asked asked_of(const Action& action, const Origins& origins);
// What the navigations allowed so far, oldest first, tell of a response for `uri`: handed on
// when one of them may be, foreign when every one of them is (none: neither).
Asked asked_for(const std::deque<std::pair<std::string, Asked>>& asked, std::string_view uri);
// The main frame's document: refused when only foreign documents asked for it; on an allowed
// origin it loads; elsewhere an http or https page the user asked for goes to the default
// browser, anything else is refused.
Verdict decide_main_frame(std::string_view uri, const Asked& asked, const Origins& origins, bool intercept_links);

// Whether a document the main frame has committed sends the window back to its own page: one
// that the page asked for (a navigation the engine let through, such as about:blank, which
// never has a response to judge) off the allowed origins. The engine's own error page, which
// nobody asked for, stays.
bool send_home(std::string_view committed, bool asked_for, const Origins& origins);

// The engine's content rule (WebKit content-blocker JSON) that drops requests to `scheme` from
// every frame whose document is not on one of the origins.
std::string scheme_rules(std::string_view scheme, const Origins& origins);

}  // namespace navigation

struct PendingCall;

// A call that runs, by the shell's serial: its answer once given and the roads waiting for it.
struct CallRecord {
    std::string page_id;  // the id the page's bridge gave it, with its command; empty: none
    bool answered = false;
    Reply reply;
    std::vector<std::function<void(const Reply&)>> finishers;  // GTK thread
};

struct WindowState {
    std::string label;
    std::string home;  // the URL the window was opened on
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    App::Impl* app = nullptr;
    // The message channel's secrets: each document gets its own, so a page that is going away
    // (in another web process, perhaps) cannot speak for the next one. `installed` is in the
    // bridge the next document gets; `shown` is the committed document's. A navigation that
    // never commits (a download, a refused or empty response) leaves `shown` as it was.
    std::string installed_token;
    std::string shown_token;
    std::string url;  // the committed document's
    // Calls whose arguments are being read, in arrival order; they are run in that order.
    std::deque<std::unique_ptr<PendingCall>> reading;
    // Calls that run, and those answered lately (a retry on the other road gets their answer).
    std::map<std::uint64_t, CallRecord> calls;
    std::map<std::string, std::uint64_t> call_ids;
    std::deque<std::uint64_t> answered;
    std::uint64_t next_call = 1;
    // Navigations allowed so far whose main-frame response may still come, by URI.
    std::deque<std::pair<std::string, navigation::Asked>> asked;
};

struct App::Impl {
    std::shared_ptr<detail::Core> core;
    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool intercept_links = false;
    navigation::Origins origins;
    std::vector<std::unique_ptr<WindowState>> windows;
    std::optional<int> exit_code;

    WindowState* find(std::string_view label);
    WindowState* find(WebKitWebView* view);
};

}  // namespace shell
