#pragma once
// The command authority: which commands page script may call, from which pages and windows,
// with which file and URL scopes. Built once with the context from the data in shell-config/,
// consulted for every call before the router or any plugin runs.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/access.h"
#include "shell/config.h"
#include "shell/expected.h"
#include "shell/paths.h"

namespace shell::acl {

using shell::Caller;
using shell::Decision;
using shell::ScopeEntry;
using shell::ScopeLists;
using shell::Verdict;


// A remote URL pattern of the two forms the authority uses: an origin, or an origin followed
// by "/*". The scheme, host and port must match; the path is free in both forms.
struct UrlPattern {
    std::string text;
    std::string scheme;
    std::string host;
    int port = -1;  // -1: the scheme's default port
    bool any_path = false;
};

struct Entry {
    bool local = false;
    std::optional<UrlPattern> remote;  // set when !local
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<unsigned> scope;
};

// The per-user folders that "$APPCACHE" and the other variables stand for.
struct Folders {
    std::string cache, config, data, local_data, log;
};

struct Manifest {
    std::string name;
    std::optional<std::vector<std::string>> default_set;
    std::size_t permissions = 0;
    std::size_t sets = 0;
};

struct Authority {
    std::map<std::string, std::vector<Entry>, std::less<>> allowed;
    std::map<std::string, std::vector<Entry>, std::less<>> denied;
    std::map<unsigned, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists, std::less<>> global_scopes;
    bool app_manifest = false;
    std::vector<Manifest> manifests;
    // Every command name some manifest allows or denies; other names are not ours to refuse.
    std::vector<std::string> known_commands;

    std::size_t entry_count() const;
    std::size_t remote_entry_count() const;
};

struct LoadOptions {
    Folders folders;
    // Origin of the loopback development server; its entries are kept only when
    // dev_origin is on (development and test builds).
    std::string dev_url;
    bool dev_origin = false;
};

// Parses and checks both data files. The error names the fault.
std::variant<Authority, std::string> load(std::string_view authority_json, std::string_view manifests_json,
                                          const LoadOptions& options);
// The same from the data compiled into the program.
std::variant<Authority, std::string> load_builtin(const LoadOptions& options);
// Whether this build carries the loopback development entries.
bool builtin_dev_origin();

std::variant<UrlPattern, std::string> parse_url_pattern(std::string_view text);
using shell::glob_match;

// Whether a page counts as local: same scheme, host and port as the front-end URL, or one of
// the shell's own schemes.
bool is_local_page(std::string_view page_url, std::string_view frontend_url,
                   const std::vector<std::string>& own_schemes);

// Denied list, then the entries that fit the page and the window. A granted plugin call gets
// the command scopes of the matching entries and the plugin's global scope. A name that no
// manifest knows is Unknown (for the router to answer) from a local page only; any other page
// is refused it.
Decision decide(const Authority& authority, std::string_view command, const Caller& caller, bool local_page);

// The road's hook over a loaded authority: a caller is a local page when its origin has the
// front-end URL's scheme, host and port (or is one of the shell's own schemes).
AuthorityHook make_hook(std::shared_ptr<const Authority> authority, std::string frontend_url,
                        std::vector<std::string> own_schemes);

// Loads the compiled-in authority with the folder variables resolved to `paths` and puts its
// hook into the context. Fails, naming the fault, when the data does not parse.
Expected<void> install_builtin(Context& context, const Paths& paths);

// "Command {command} not allowed by ACL"
std::string refusal_text(std::string_view command);

}  // namespace shell::acl
