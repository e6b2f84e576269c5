/*
 * Parses and checks the application's JSON configuration record into a Config, then builds a
 * Context from it together with the updater's public key and the window icon. parse_config walks
 * the record section by section: top-level names, build URLs, windows, security, app flags, bundle
 * icons and plugins. It stops at the first fault with an error prefixed "configuration: ". The
 * order matters, because window URLs are resolved against a frontendUrl that must already have
 * passed its check. GLib does the URL parsing, the relative resolution and the Base64 decoding.
 */
#include "shell/config.h"

#include <glib.h>

#include <charconv>

namespace shell {

namespace {

// Every fault parse_config reports goes through this prefix, including SemVer and window URL
// errors that it wraps.
Error config_error(const std::string& what) { return Error{"configuration: " + what}; }

// Lets the parsed GUri be released on every return path of parse_web_url and of its callers.
struct UriDeleter {
    void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

Expected<UriPtr> parse_web_url(const std::string& text, const std::string& what) {
    GError* err = nullptr;
    GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
    if (u == nullptr) {
        // The message is copied before the error is cleared, since clearing frees it.
        std::string m = err != nullptr ? err->message : "invalid URL";
        g_clear_error(&err);
        return config_error(what + " \"" + text + "\" is not a URL: " + m);
    }
    UriPtr p(u);
    std::string scheme = g_uri_get_scheme(u);
    const char* host = g_uri_get_host(u);
    if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0')
        return config_error(what + " \"" + text + "\" is not an http or https URL with a host");
    return p;
}

// Typed field readers with the record's path in their errors.
Expected<std::string> get_string(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return config_error("`" + where + key + "` must be a string");
    return it->get<std::string>();
}

// Absence and null both give an empty optional, so neither can be told apart downstream.
Expected<std::optional<std::string>> get_opt_string(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return config_error("`" + where + key + "` must be a string or null");
    return std::optional<std::string>{it->get<std::string>()};
}

// Only absence falls back; an explicit null is not a boolean and is refused.
Expected<bool> get_bool(const Json& obj, const char* key, bool fallback, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) return config_error("`" + where + key + "` must be a boolean");
    return it->get<bool>();
}

// Requires at least two dot-separated labels of ASCII letters, digits and hyphens, with no label
// empty or starting or ending with a hyphen. "com.example.app" passes, while "app", "com..app",
// "com.-x" and "" fail.
bool valid_identifier(std::string_view id) {
    int labels = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = id.find('.', start);
        std::string_view label = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

// Keys that are absent keep WindowConfig's defaults; the label is checked only after every other
// field has been read.
Expected<WindowConfig> parse_window(const Json& w, const std::string& where) {
    if (!w.is_object()) return config_error("`" + where + "` must be an object");
    WindowConfig c;
    // All three callers pass required as false, so a missing label is caught by the emptiness
    // check at the end rather than here.
    auto s = [&](const char* key, std::string& out, bool required) -> Expected<void> {
        if (!required && !w.contains(key)) return {};
        auto v = get_string(w, key, where + ".");
        if (!v) return Error{v.error()};
        out = *v;
        return {};
    };
    if (auto r = s("label", c.label, false); !r) return Error{r.error()};
    if (auto r = s("url", c.url, false); !r) return Error{r.error()};
    if (auto r = s("title", c.title, false); !r) return Error{r.error()};
    // Both sizes must be JSON integers from 1 to 100000, which keeps the cast to int in range; 0,
    // 1.5 and 200000 are refused.
    for (auto [key, out] : {std::pair{"width", &c.width}, std::pair{"height", &c.height}}) {
        auto it = w.find(key);
        if (it == w.end()) continue;
        if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 || it->get<std::int64_t>() > 100000)
            return config_error("`" + where + "." + key + "` must be a positive whole number");
        *out = static_cast<int>(it->get<std::int64_t>());
    }
    // Each flag's current value is passed as the fallback, so an absent key leaves WindowConfig's
    // default in place.
    const std::pair<const char*, bool*> flags[] = {
        {"resizable", &c.resizable},     {"maximizable", &c.maximizable},
        {"minimizable", &c.minimizable}, {"closable", &c.closable},
        {"decorations", &c.decorations}, {"visible", &c.visible},
        {"focus", &c.focus},             {"fullscreen", &c.fullscreen},
        {"maximized", &c.maximized},     {"alwaysOnTop", &c.always_on_top},
        {"skipTaskbar", &c.skip_taskbar}, {"dragDropEnabled", &c.drag_drop_enabled},
        {"devtools", &c.devtools},       {"zoomHotkeysEnabled", &c.zoom_hotkeys},
        {"javascript", &c.javascript},   {"incognito", &c.incognito},
    };
    for (auto [key, out] : flags) {
        auto v = get_bool(w, key, *out, where + ".");
        if (!v) return Error{v.error()};
        *out = *v;
    }
    if (c.label.empty()) return config_error("`" + where + ".label` must not be empty");
    return c;
}

// Checks the characters only, and returns true for an empty string; the caller checks the length
// separately.
bool is_base64(std::string_view s) {
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
}

}  // namespace

// --- SemVer ---------------------------------------------------------------------------------

Expected<SemVer> SemVer::parse(std::string_view text) {
    auto fail = [&](const char* why) {
        return Error{"invalid semantic version \"" + std::string(text) + "\": " + why};
    };
    SemVer v;
    std::string_view rest = text;
    // Build metadata is cut off at the first '+' before the pre-release is looked for. So
    // "1.0.0-rc.1+b-2" gives build "b-2" and pre-release "rc.1", and the hyphen in the build is
    // not taken as a pre-release marker.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (v.build.empty()) return fail("empty build metadata");
    }
    // The first '-' that remains starts the pre-release, which may hold further hyphens:
    // "1.0.0-x-y" has pre-release "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (v.pre.empty()) return fail("empty pre-release");
    }
    // Each dot-separated identifier must be non-empty ASCII letters, digits or hyphens. With the
    // flag on, an all-digit identifier with a leading zero is refused, so "01" fails as a
    // pre-release but passes as build metadata.
    auto ident_ok = [](std::string_view ids, bool numeric_no_leading_zero) {
        std::size_t start = 0;
        while (true) {
            std::size_t dot = ids.find('.', start);
            std::string_view id = ids.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (id.empty()) return false;
            bool all_digits = true;
            for (char c : id) {
                bool digit = c >= '0' && c <= '9';
                all_digits = all_digits && digit;
                if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
            }
            if (numeric_no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
            if (dot == std::string_view::npos) return true;
            start = dot + 1;
        }
    };
    if (!v.pre.empty() && !ident_ok(v.pre, true)) return fail("bad pre-release");
    if (!v.build.empty() && !ident_ok(v.build, false)) return fail("bad build metadata");
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
        if (i < 2 && dot == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
        if (num.empty()) return fail("empty number");
        if (num.size() > 1 && num[0] == '0') return fail("leading zero");
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
        if (ec != std::errc() || p != num.data() + num.size()) return fail("not a number");
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return v;
}

// Because parse accepts only plain digits without leading zeros and stores the pre-release and
// build text verbatim, any text parse accepts comes back unchanged.
std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// --- the record -----------------------------------------------------------------------------

const WindowConfig* Config::window(std::string_view label) const {
    // A linear search by label. parse_config refuses duplicate labels, so at most one window
    // matches.
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

Expected<Config> parse_config(std::string_view json_text) {
    Json j;
    try {
        // Json::parse reports malformed text by throwing, which is turned into a configuration
        // error here.
        j = Json::parse(json_text);
    } catch (const Json::parse_error& e) {
        return config_error(std::string("not JSON: ") + e.what());
    }
    if (!j.is_object()) return config_error("the record must be a JSON object");
    Config c;
    auto str = [&](const Json& obj, const char* key, const std::string& where, std::string& out) -> Expected<void> {
        auto v = get_string(obj, key, where);
        if (!v) return Error{v.error()};
        out = *v;
        return {};
    };
    if (auto r = str(j, "productName", "", c.product_name); !r) return Error{r.error()};
    if (auto r = str(j, "version", "", c.version); !r) return Error{r.error()};
    if (auto r = str(j, "identifier", "", c.identifier); !r) return Error{r.error()};
    if (c.product_name.empty()) return config_error("`productName` must not be empty");
    // The version is only validated here and is kept as text; make_context parses it again to fill
    // PackageInfo.
    if (auto v = SemVer::parse(c.version); !v) return config_error(v.error());
    if (!valid_identifier(c.identifier))
        return config_error("`identifier` \"" + c.identifier + "\" is not a reverse-domain name");

    // An absent "build" becomes an empty object, so the fault reported is then the missing
    // `build.frontendUrl`.
    const Json& build = j.value("build", Json::object());
    if (!build.is_object()) return config_error("`build` must be an object");
    if (auto r = str(build, "frontendUrl", "build.", c.frontend_url); !r) return Error{r.error()};
    if (auto r = str(build, "devUrl", "build.", c.dev_url); !r) return Error{r.error()};
    // Both URLs must be absolute http or https with a host. The window URLs resolved below rely on
    // frontendUrl having passed this check.
    if (auto u = parse_web_url(c.frontend_url, "`build.frontendUrl`"); !u) return Error{u.error()};
    if (auto u = parse_web_url(c.dev_url, "`build.devUrl`"); !u) return Error{u.error()};

    const Json& app = j.value("app", Json::object());
    if (!app.is_object()) return config_error("`app` must be an object");
    const Json& windows = app.value("windows", Json::array());
    if (!windows.is_array()) return config_error("`app.windows` must be a list");
    // Windows are read in order, with their index in the error path. A label is compared only
    // against the windows already accepted, so the second of two equal labels is the one reported.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        auto w = parse_window(windows[i], "app.windows[" + std::to_string(i) + "]");
        if (!w) return Error{w.error()};
        if (c.window(w->label) != nullptr) return config_error("two windows are labelled \"" + w->label + "\"");
        c.windows.push_back(std::move(*w));
    }
    // Every window's URL is resolved once here, so a URL that cannot be resolved fails at load
    // time instead of when the window opens.
    for (const auto& w : c.windows)
        if (auto u = resolve_window_url(c, w); !u) return config_error(u.error());

    const Json& sec = app.value("security", Json::object());
    if (!sec.is_object()) return config_error("`app.security` must be an object");
    // An absent or null csp or devCsp leaves that policy empty.
    if (auto v = get_opt_string(sec, "csp", "app.security."); v) c.security.csp = *v; else return Error{v.error()};
    if (auto v = get_opt_string(sec, "devCsp", "app.security."); v) c.security.dev_csp = *v; else return Error{v.error()};
    if (auto v = get_bool(sec, "freezePrototype", false, "app.security."); v) c.security.freeze_prototype = *v;
    else return Error{v.error()};
    if (auto it = sec.find("assetProtocol"); it != sec.end()) {
        if (!it->is_object()) return config_error("`app.security.assetProtocol` must be an object");
        auto v = get_bool(*it, "enabled", false, "app.security.assetProtocol.");
        if (!v) return Error{v.error()};
        c.security.asset_protocol = *v;
    }
    // Unlike csp, pattern is stored only when present, and null is refused as a non-string.
    if (sec.contains("pattern")) {
        if (auto v = get_string(sec, "pattern", "app.security."); v) c.security.pattern = *v;
        else return Error{v.error()};
    }
    if (auto v = get_bool(app, "globalScriptInterface", false, "app."); v) c.global_script_interface = *v;
    else return Error{v.error()};
    if (auto v = get_opt_string(app, "gtkApplicationId", "app."); v) c.gtk_application_id = *v;
    else return Error{v.error()};
    // Any non-null trayIcon value counts; its contents are not checked here.
    c.has_tray_icon = app.contains("trayIcon") && !app["trayIcon"].is_null();

    const Json& bundle = j.value("bundle", Json::object());
    // A non-object bundle yields a null icons value, so it is reported as "`bundle.icons` must be
    // a list".
    const Json& icons = bundle.is_object() ? bundle.value("icons", Json::array()) : Json();
    if (!icons.is_array()) return config_error("`bundle.icons` must be a list");
    for (const auto& i : icons) {
        if (!i.is_string()) return config_error("`bundle.icons` must hold file names");
        c.icons.push_back(i.get<std::string>());
    }

    // The plugin section is kept whole; only the updater's endpoints are checked, each needing an
    // https URL with a host.
    c.plugins = j.value("plugins", Json::object());
    if (!c.plugins.is_object()) return config_error("`plugins` must be an object");
    if (auto it = c.plugins.find("updater"); it != c.plugins.end()) {
        const Json& eps = it->value("endpoints", Json::array());
        if (!eps.is_array()) return config_error("`plugins.updater.endpoints` must be a list");
        for (const auto& e : eps) {
            if (!e.is_string()) return config_error("`plugins.updater.endpoints` must hold URLs");
            auto u = parse_web_url(e.get<std::string>(), "`plugins.updater.endpoints`");
            if (!u) return Error{u.error()};
            if (std::string(g_uri_get_scheme(u->get())) != "https")
                return config_error("the updater endpoint \"" + e.get<std::string>() + "\" must use https");
        }
    }
    // The parsed record is kept only once every check has passed, so a Config returned here always
    // carries its source.
    c.record = std::move(j);
    return c;
}

Expected<Context> make_context(std::string_view config_json, std::string_view updater_pubkey,
                               std::string_view window_icon) {
    auto cfg = parse_config(config_json);
    if (!cfg) return Error{cfg.error()};
    Context ctx;
    ctx.config = std::move(*cfg);
    auto version = SemVer::parse(ctx.config.version);
    if (!version) return Error{version.error()};
    ctx.package = PackageInfo{ctx.config.product_name, *version};

    // An empty key skips this block and keeps whatever the record holds. Otherwise, trailing CR
    // and LF are stripped first, so a key read from a file ending in "\n" still has exactly
    // kUpdaterPubkeyChars characters. The trimmed key then overwrites plugins.updater.pubkey.
    if (!updater_pubkey.empty()) {
        std::string key(updater_pubkey);
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        if (key.size() != kUpdaterPubkeyChars || !is_base64(key))
            return config_error("the updater's public key must be " + std::to_string(kUpdaterPubkeyChars) +
                                " characters of Base64 text");
        gsize n = 0;
        guchar* raw = g_base64_decode(key.c_str(), &n);
        std::string decoded(reinterpret_cast<char*>(raw), n);
        g_free(raw);
        auto nl = decoded.find('\n');
        // The decoded text needs a newline with at least one byte after it. A newline as the last
        // byte means there is no key line.
        if (nl == std::string::npos || nl + 1 >= decoded.size())
            return config_error("the updater's public key must encode a comment line and a key line");
        ctx.config.plugins["updater"]["pubkey"] = key;
    }
    // An empty icon means none; otherwise, the size must match kWindowIconBytes exactly.
    if (!window_icon.empty()) {
        if (window_icon.size() != kWindowIconBytes)
            return config_error("the window icon must be " + std::to_string(kWindowIconBytes) +
                                " bytes of 32 x 32 RGBA pixels, not " + std::to_string(window_icon.size()));
        ctx.window_icon = std::string(window_icon);
    }
    return ctx;
}

// Builds the context from the configuration, key and icon compiled into the program.
Expected<Context> builtin_context() {
    return make_context(embedded::config_json(), embedded::updater_pubkey(), embedded::window_icon());
}

Expected<std::string> resolve_window_url(const Config& config, const WindowConfig& window) {
    if (window.url == "index.html") return config.frontend_url;
    GError* err = nullptr;
    char* out = g_uri_resolve_relative(config.frontend_url.c_str(), window.url.c_str(), G_URI_FLAGS_NONE, &err);
    if (out == nullptr) {
        std::string m = err != nullptr ? err->message : "cannot resolve";
        g_clear_error(&err);
        return Error{"window \"" + window.label + "\": URL \"" + window.url + "\" cannot be resolved: " + m};
    }
    std::string s = out;
    g_free(out);
    return s;
}

}  // namespace shell
