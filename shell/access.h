#pragma once
// The road's one decision before the router or any plugin runs: may this page, in this
// window, call this command? The authority itself lives in the context; the shell only asks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Who calls, as the engine reports it (never a value page script supplies).
struct Caller {
    std::string window;   // the calling window's label
    std::string webview;  // the calling web view's label (the window's label here)
    std::string url;      // the caller's origin (scheme request's Origin header) or page URL
};

// One scope entry: key "path" or "url", and its pattern.
struct ScopeEntry {
    std::string key;
    std::string pattern;
    bool operator==(const ScopeEntry&) const = default;
};

struct ScopeLists {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

// What a granted plugin call receives.
struct CallScopes {
    std::vector<ScopeLists> command;   // the command scopes of the matching entries
    std::optional<ScopeLists> global;  // the plugin's global scope
};

enum class Verdict {
    Granted,  // goes on, with these scopes
    Refused,  // rejected with "Command {command} not allowed by ACL"
    Unknown,  // no manifest knows the name: goes on to the router / plugin, which decide
};

struct Decision {
    Verdict verdict = Verdict::Refused;
    CallScopes scopes;
};

// "*" any run of characters, "?" one character; with `within_segment`, neither crosses a "/".
// Window and web-view labels and every scope pattern are matched by it.
bool glob_match(std::string_view pattern, std::string_view text, bool within_segment = false);

// Called once for every call, on the thread that delivers it; must not block.
using AuthorityHook = std::function<Decision(std::string_view command, const Caller& caller)>;

// Until the permission manifests land: every command is granted to the window "main" and
// refused to every other window.
Decision allow_main_window(std::string_view command, const Caller& caller);

}  // namespace shell
