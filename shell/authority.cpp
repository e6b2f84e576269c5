/*
 * Loads the command authority from two embedded JSON documents and decides, for each call, whether
 * a command is granted, refused or unknown. load parses the allowed and denied entries, scopes and
 * manifests into an Authority and checks that they agree; any parse or consistency failure becomes
 * one error string. decide checks the denied set first. It then matches the allowed entries by
 * execution context (local page or remote origin) and by window or web-view label, collecting
 * scopes from every matching entry. make_hook wraps decide with the local-page test, and
 * install_builtin stores that hook in the context.
 */
#include "shell/authority.h"

#include <algorithm>
#include <set>

#include <glib.h>
#include <nlohmann/json.hpp>

// The embedded documents are read only through their explicit sizes, which load_builtin passes
// along.
extern const unsigned char orv_authority_json[];
extern const std::size_t orv_authority_json_size;
extern const unsigned char orv_manifests_json[];
extern const std::size_t orv_manifests_json_size;

namespace shell::acl {

namespace {

using json = nlohmann::ordered_json;

// Lowercases ASCII only, so schemes and hosts compare case-insensitively; other bytes pass through
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// -1 means no default port is known. parse_url and parse_url_pattern both store -1 for a port
// equal to the default, so an explicit 443 on https compares equal to no port.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

struct ParsedUrl {
    std::string scheme, host, path;
    int port = -1;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
    GError* err = nullptr;
    const std::string s(text);
    GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &err);
    if (!uri) {
        g_clear_error(&err);
        return std::nullopt;
    }
    ParsedUrl out;
    out.scheme = lower(g_uri_get_scheme(uri));
    // A missing host leaves the field empty, which pattern_matches rejects.
    if (const char* h = g_uri_get_host(uri)) out.host = lower(h);
    out.port = g_uri_get_port(uri);
    if (out.port == default_port(out.scheme)) out.port = -1;
    out.path = g_uri_get_path(uri);
    g_uri_unref(uri);
    return out;
}

// A variable is replaced only when it is the whole pattern or is followed by '/': with data folder
// D, "$APPDATA/x" becomes D + "/x", while "$APPDATAX" is returned unchanged.
std::string resolve_variables(std::string_view pattern, const Folders& f) {
    static const std::pair<std::string_view, std::string Folders::*> vars[] = {
        {"$APPCACHE", &Folders::cache},         {"$APPCONFIG", &Folders::config},
        {"$APPDATA", &Folders::data},           {"$APPLOCALDATA", &Folders::local_data},
        {"$APPLOG", &Folders::log},
    };
    for (const auto& [name, member] : vars) {
        if (pattern.starts_with(name) &&
            (pattern.size() == name.size() || pattern[name.size()] == '/')) {
            return f.*member + std::string(pattern.substr(name.size()));
        }
    }
    return std::string(pattern);
}

// Both the allow and deny arrays are required. Each entry must be an object with exactly one key,
// path or url, and only path patterns get their folder variables resolved.
ScopeLists parse_scope(const json& j, const Folders& folders) {
    ScopeLists out;
    for (const char* side : {"allow", "deny"}) {
        auto& list = std::string_view(side) == "allow" ? out.allow : out.deny;
        for (const auto& e : j.at(side)) {
            if (!e.is_object() || e.size() != 1) throw std::runtime_error("a scope entry must have one key");
            const auto first = e.begin();
            const std::string key = first.key();
            const json& value = first.value();
            if (key != "path" && key != "url") throw std::runtime_error("unknown scope key " + key);
            std::string pattern = value.get<std::string>();
            if (key == "path") pattern = resolve_variables(pattern, folders);
            list.push_back({key, std::move(pattern)});
        }
    }
    return out;
}

std::vector<std::string> strings(const json& j) {
    std::vector<std::string> out;
    for (const auto& v : j) out.push_back(v.get<std::string>());
    return out;
}

bool same_origin(const UrlPattern& p, std::string_view url) {
    const auto u = parse_url(url);
    return u && u->scheme == p.scheme && u->host == p.host && u->port == p.port;
}

// Maps each command name to its entries, each either local or remote with an origin pattern.
// Window patterns may not be empty, and scope, when present, is a command-scope number that load
// checks later.
std::map<std::string, std::vector<Entry>, std::less<>> parse_entries(const json& j, const LoadOptions& options) {
    std::map<std::string, std::vector<Entry>, std::less<>> out;
    for (const auto& [command, list] : j.items()) {
        std::vector<Entry> entries;
        for (const auto& e : list) {
            Entry entry;
            const std::string context = e.at("context").get<std::string>();
            if (context == "local") {
                entry.local = true;
            } else if (context == "remote") {
                auto parsed = parse_url_pattern(e.at("url").get<std::string>());
                if (auto* err = std::get_if<std::string>(&parsed)) throw std::runtime_error(*err);
                entry.remote = std::get<UrlPattern>(std::move(parsed));
                // The development server's port is open to any local process: release builds
                // do not grant it anything.
                if (!options.dev_origin && !options.dev_url.empty() && same_origin(*entry.remote, options.dev_url)) {
                    // Dropping the entry still leaves the command in the map, possibly with no
                    // entries, so decide refuses it rather than reporting it unknown.
                    continue;
                }
            } else {
                throw std::runtime_error("unknown execution context " + context);
            }
            entry.windows = strings(e.at("windows"));
            entry.webviews = strings(e.at("webviews"));
            for (const auto& w : entry.windows) {
                if (w.empty()) throw std::runtime_error("empty window pattern for " + command);
            }
            if (e.contains("scope")) entry.scope = e.at("scope").get<unsigned>();
            entries.push_back(std::move(entry));
        }
        out.emplace(command, std::move(entries));
    }
    return out;
}

// Turns a manifest name into the prefix of its command names: "__app-acl__" gives no prefix,
// "core:event" gives "plugin:event|" and "fs" gives "plugin:fs|".
std::string command_prefix(std::string_view manifest) {
    if (manifest == "__app-acl__") return "";
    if (manifest.starts_with("core:")) return "plugin:" + std::string(manifest.substr(5)) + "|";
    return "plugin:" + std::string(manifest) + "|";
}

}  // namespace

std::size_t Authority::entry_count() const {
    std::size_t n = 0;
    for (const auto& [_, v] : allowed) n += v.size();
    return n;
}

// Counts only the entries that are not local.
std::size_t Authority::remote_entry_count() const {
    std::size_t n = 0;
    for (const auto& [_, v] : allowed) n += std::count_if(v.begin(), v.end(), [](const Entry& e) { return !e.local; });
    return n;
}

std::variant<UrlPattern, std::string> parse_url_pattern(std::string_view text) {
    UrlPattern p;
    p.text = std::string(text);
    std::string_view rest = text;
    if (rest.ends_with("/*")) {
        p.any_path = true;
        rest.remove_suffix(2);
    }
    const auto sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return "invalid URL pattern " + p.text + ": no scheme";
    p.scheme = lower(rest.substr(0, sep));
    std::string_view authority = rest.substr(sep + 3);
    if (authority.empty() || authority.find_first_of("/?#*@") != std::string_view::npos) {
        return "invalid URL pattern " + p.text + ": only an origin, optionally followed by /*, is supported";
    }
    // The last colon splits off the port. The port text is limited to five digits before stoi, so
    // the conversion cannot overflow, and values above 65535 are then refused.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port_text = authority.substr(colon + 1);
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return "invalid URL pattern " + p.text + ": bad port";
        }
        p.port = std::stoi(std::string(port_text));
        if (p.port > 65535) return "invalid URL pattern " + p.text + ": bad port";
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return "invalid URL pattern " + p.text + ": no host";
    p.host = lower(authority);
    if (p.port == default_port(p.scheme)) p.port = -1;
    return p;
}

// A page is local when its scheme is one of own_schemes, compared lowercased, or when its scheme,
// host and port equal those of the front end URL. An unparsable page URL is never local.
bool is_local_page(std::string_view page_url, std::string_view frontend_url, const std::vector<std::string>& own_schemes) {
    const auto page = parse_url(page_url);
    if (!page) return false;
    for (const auto& s : own_schemes) {
        if (page->scheme == lower(s)) return true;
    }
    const auto front = parse_url(frontend_url);
    return front && page->scheme == front->scheme && page->host == front->host && page->port == front->port;
}

namespace {

// The origin must match exactly and the page must have a host. With any_path the path must also
// begin with '/'; without it the path is not examined.
bool pattern_matches(const UrlPattern& p, std::string_view url) {
    const auto page = parse_url(url);
    if (!page || page->host.empty()) return false;
    if (page->scheme != p.scheme || page->host != p.host || page->port != p.port) return false;
    return !p.any_path || page->path.starts_with("/");
}

}  // namespace

std::variant<Authority, std::string> load(std::string_view authority_json, std::string_view manifests_json,
                                          const LoadOptions& options) {
    // JSON type errors, missing keys, bad scope numbers from stoul and the explicit consistency
    // throws all come back as one error string instead of an Authority.
    try {
        Authority a;
        const json aj = json::parse(authority_json);
        a.allowed = parse_entries(aj.at("allowed"), options);
        a.denied = parse_entries(aj.at("denied"), options);
        for (const auto& [num, scope] : aj.at("commandScopes").items()) {
            a.command_scopes.emplace(static_cast<unsigned>(std::stoul(num)), parse_scope(scope, options.folders));
        }
        for (const auto& [plugin, scope] : aj.at("globalScopes").items()) {
            a.global_scopes.emplace(plugin, parse_scope(scope, options.folders));
        }
        a.app_manifest = aj.at("appManifest").get<bool>();
        // Every scope number named by an allowed entry must exist, which lets decide call
        // command_scopes.at without failing.
        for (const auto& [_, entries] : a.allowed) {
            for (const auto& e : entries) {
                if (e.scope && !a.command_scopes.contains(*e.scope)) {
                    throw std::runtime_error("entry names unknown scope " + std::to_string(*e.scope));
                }
            }
        }

        std::set<std::string> known;
        const json mj = json::parse(manifests_json);
        for (const auto& m : mj) {
            Manifest man;
            man.name = m.at("name").get<std::string>();
            if (m.contains("default")) man.default_set = strings(m.at("default").at("permissions"));
            man.permissions = m.at("permissions").size();
            // The default set, when present, counts as one more set.
            man.sets = m.at("sets").size() + (man.default_set ? 1 : 0);
            const std::string prefix = command_prefix(man.name);
            for (const auto& perm : m.at("permissions")) {
                for (const char* side : {"allow", "deny"}) {
                    for (const auto& c : perm.at(side)) known.insert(prefix + c.get<std::string>());
                }
            }
            a.manifests.push_back(std::move(man));
        }
        // A granted command must appear in some manifest, so the allowed map never names a command
        // the manifests do not know.
        for (const auto& [command, _] : a.allowed) {
            if (!known.contains(command)) throw std::runtime_error("granted command " + command + " is in no manifest");
        }
        // Copied from a std::set, so known_commands is sorted and free of duplicates, as the
        // binary_search in decide requires.
        a.known_commands.assign(known.begin(), known.end());
        return a;
    } catch (const std::exception& e) {
        return std::string("invalid command authority: ") + e.what();
    }
}

// When false, parse_entries drops remote entries for the development server's origin.
bool builtin_dev_origin() {
#ifdef ORV_DEV_ORIGIN
    return true;
#else
    return false;
#endif
}

std::variant<Authority, std::string> load_builtin(const LoadOptions& options) {
    return load(std::string_view(reinterpret_cast<const char*>(orv_authority_json), orv_authority_json_size),
                std::string_view(reinterpret_cast<const char*>(orv_manifests_json), orv_manifests_json_size),
                options);
}

Decision decide(const Authority& authority, std::string_view command, const Caller& caller, bool local_page) {
    Decision d;
    // Denial wins: a command in the denied map is refused before any allowed entry is examined.
    if (authority.denied.contains(command)) return d;
    const auto it = authority.allowed.find(command);
    if (it == authority.allowed.end()) {
        // Only a local page learns that a name is nobody's ("not found"): any other page is
        // refused alike for names that exist and names that do not.
        const bool known = std::binary_search(authority.known_commands.begin(), authority.known_commands.end(), command);
        d.verdict = known || !local_page ? Verdict::Refused : Verdict::Unknown;
        return d;
    }
    bool granted = false;
    // All entries are scanned, so a call matched by two entries that carry scopes receives both
    // scopes. A local entry fits only local pages, and a remote one only non-local pages whose URL
    // matches its pattern. Either a web-view or a window label match is enough.
    for (const auto& e : it->second) {
        const bool context_fits = e.local ? local_page : (!local_page && pattern_matches(*e.remote, caller.url));
        if (!context_fits) continue;
        const bool label_fits =
            std::any_of(e.webviews.begin(), e.webviews.end(), [&](const auto& p) { return glob_match(p, caller.webview); }) ||
            std::any_of(e.windows.begin(), e.windows.end(), [&](const auto& p) { return glob_match(p, caller.window); });
        if (!label_fits) continue;
        granted = true;
        if (e.scope) d.scopes.command.push_back(authority.command_scopes.at(*e.scope));
    }
    // With no matching entry, including for a command left with no entries, the result is the
    // default Refused with no scopes.
    if (!granted) {
        d.scopes.command.clear();
        return d;
    }
    d.verdict = Verdict::Granted;
    // The global scope is keyed by the plugin name between "plugin:" and the first '|', so
    // "plugin:fs|read" looks up "fs"; commands without that prefix get none.
    if (command.starts_with("plugin:")) {
        const auto bar = command.find('|');
        if (bar != std::string_view::npos) {
            const auto g = authority.global_scopes.find(command.substr(7, bar - 7));
            if (g != authority.global_scopes.end()) d.scopes.global = g->second;
        }
    }
    return d;
}

AuthorityHook make_hook(std::shared_ptr<const Authority> authority, std::string frontend_url,
                        std::vector<std::string> own_schemes) {
    // The authority is shared and read-only. Each call recomputes from the caller's URL whether
    // its page is local, then asks decide.
    return [authority = std::move(authority), frontend_url = std::move(frontend_url),
            own_schemes = std::move(own_schemes)](std::string_view command, const Caller& caller) {
        const bool local = is_local_page(caller.url, frontend_url, own_schemes);
        return decide(*authority, command, caller, local);
    };
}

// Loads the embedded authority with the app's folders and development URL, then installs the hook
// with "ipc" as the only own scheme. On a load error the context's authority is left unchanged.
Expected<void> install_builtin(Context& context, const Paths& paths) {
    LoadOptions options;
    options.folders = {paths.cache, paths.config, paths.data, paths.local_data, paths.log};
    options.dev_url = context.config.dev_url;
    options.dev_origin = builtin_dev_origin();
    auto loaded = load_builtin(options);
    if (auto* err = std::get_if<std::string>(&loaded)) return Error{*err};
    auto authority = std::make_shared<const Authority>(std::get<Authority>(std::move(loaded)));
    context.authority = make_hook(std::move(authority), context.config.frontend_url, {"ipc"});
    return {};
}

// Builds the rejection text used for a Refused verdict.
std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace shell::acl
