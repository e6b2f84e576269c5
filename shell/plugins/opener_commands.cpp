#include "shell/plugins/opener_commands.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/app.h"

namespace shell::plugins {

namespace opener_detail {

namespace {

bool glob(std::string_view p, std::string_view t, bool within_segment) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == t[ti] || (p[pi] == '?' && !(within_segment && t[ti] == '/')))) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos && !(within_segment && t[mark] == '/')) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// The pattern's fixed leading folders resolved through links, so that a per-user folder that
// is itself a link still matches the resolved paths of its files.
std::string resolve_pattern(std::string_view pattern) {
    const auto wild = pattern.find_first_of("*?");
    const auto cut = pattern.rfind('/', wild == std::string_view::npos ? pattern.size() : wild);
    if (cut == std::string_view::npos || cut == 0) return std::string(pattern);
    std::string prefix(pattern.substr(0, cut));
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) == nullptr) return std::string(pattern);
    return std::string(buf) + std::string(pattern.substr(cut));
}

bool entry_matches(const ScopeEntry& e, std::string_view key, std::string_view value) {
    if (e.key != key) return false;
    if (key == "path") return path_glob(resolve_pattern(e.pattern), value) || path_glob(e.pattern, value);
    return url_glob(e.pattern, value);
}

// Types whose default application runs them, or installs software, instead of showing them.
constexpr const char* kProgramTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/vnd.microsoft.portable-executable",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/x-perl",
    "application/x-ruby",
    "application/x-php",
    "application/x-csh",
    "application/javascript",
    "text/javascript",
    "text/x-python",
    "text/x-python3",
    "application/x-appimage",
    "application/vnd.appimage",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
};

std::string gerror_text(GError* err) {
    std::string s = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return s;
}

}  // namespace

bool url_glob(std::string_view pattern, std::string_view url) { return glob(pattern, url, false); }
bool path_glob(std::string_view pattern, std::string_view path) { return glob(pattern, path, true); }

bool scope_allows(const CallScopes& scopes, std::string_view key, std::string_view value) {
    bool allowed = false;
    auto scan = [&](const ScopeLists& l) {
        for (const auto& e : l.deny)
            if (entry_matches(e, key, value)) return false;
        for (const auto& e : l.allow)
            if (entry_matches(e, key, value)) allowed = true;
        return true;
    };
    for (const auto& c : scopes.command)
        if (!scan(c)) return false;
    if (scopes.global && !scan(*scopes.global)) return false;
    return allowed;
}

Expected<std::string> program_reason(const std::string& path, std::string* content_type) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE "," G_FILE_ATTRIBUTE_STANDARD_TYPE
                                              "," G_FILE_ATTRIBUTE_UNIX_MODE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &err);
    g_object_unref(file);
    if (info == nullptr) return Error{"cannot read " + path + ": " + gerror_text(err)};
    const char* type = g_file_info_get_content_type(info);
    std::string t = type != nullptr ? type : "application/octet-stream";
    if (content_type != nullptr) *content_type = t;
    const bool regular = g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR;
    const guint32 mode = g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE);
    g_object_unref(info);

    if (regular && (mode & 0111) != 0) return std::string("it is an executable file");
    for (const char* p : kProgramTypes) {
        if (g_content_type_is_a(t.c_str(), p)) return "it is a program, script or desktop entry (" + t + ")";
    }
    return std::string();
}

}  // namespace opener_detail

namespace {

using namespace opener_detail;

Expected<std::string> read_text(const CommandCall& call, const char* key) { return call.arg<std::string>(key); }

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

Expected<void> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
        return Error{"cannot open " + uri + ": " + gerror_text(err)};
    return {};
}

Expected<void> open_url(const std::string& url, const CallScopes& scopes) {
    GError* err = nullptr;
    if (url.empty() || has_control(url) || url.find(' ') != std::string::npos ||
        !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &err)) {
        if (err != nullptr) g_error_free(err);
        return Error{"\"" + url + "\" is not a valid URL"};
    }
    if (!scope_allows(scopes, "url", url)) return Error{"the URL " + url + " is not allowed to be opened"};
    return launch_uri(url);
}

Expected<std::string> resolved_absolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + path + "\" is not absolute"};
    if (path.find('\0') != std::string::npos) return Error{"the path has a NUL byte"};
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return Error{"cannot open " + path + ": " + std::strerror(errno)};
    return std::string(buf);
}

Expected<void> open_path(const std::string& path, const CallScopes& scopes) {
    auto real = resolved_absolute(path);
    if (!real) return Error{real.error()};
    // Checked on the resolved path: neither ".." nor a link leads out of the scope.
    if (!scope_allows(scopes, "path", *real)) return Error{"the path " + path + " is not allowed to be opened"};
    std::string type;
    auto reason = program_reason(*real, &type);
    if (!reason) return Error{reason.error()};
    if (!reason->empty()) return Error{"refusing to open " + path + ": " + *reason + ", not a document"};

    // The application chosen for the very type that was checked above.
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (app == nullptr) return Error{"no application is registered to open " + path + " (" + type + ")"};
    GFile* file = g_file_new_for_path(real->c_str());
    GList* files = g_list_append(nullptr, file);
    GError* err = nullptr;
    const bool ok = g_app_info_launch(app, files, nullptr, &err);
    g_list_free(files);
    g_object_unref(file);
    g_object_unref(app);
    if (!ok) return Error{"cannot open " + path + ": " + gerror_text(err)};
    return {};
}

// The desktop's file manager shows the item selected; without one, the folder that holds it
// is opened.
Expected<void> reveal(const std::string& path) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + path + "\" is not absolute"};
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Error{"cannot reveal " + path + ": " + std::strerror(errno)};
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    GFile* parent = g_file_get_parent(file);
    std::string parent_uri;
    if (parent != nullptr) {
        char* p = g_file_get_uri(parent);
        parent_uri = p;
        g_free(p);
        g_object_unref(parent);
    }
    g_object_unref(file);

    bool shown = false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus != nullptr) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (reply != nullptr) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    if (err != nullptr) g_error_free(err);
    g_free(uri);
    if (shown) return {};
    if (parent_uri.empty()) return Error{"cannot reveal " + path + ": it has no containing folder"};
    return launch_uri(parent_uri);
}

}  // namespace

bool OpenerCommandsPlugin::handle(std::string_view command, CommandCall call) {
    enum class Op { Url, Path, Reveal } op;
    const char* key = "path";
    if (command == "open_url") {
        op = Op::Url;
        key = "url";
    } else if (command == "open_path") {
        op = Op::Path;
    } else if (command == "reveal_item_in_dir") {
        op = Op::Reveal;
    } else {
        return false;
    }
    auto value = read_text(call, key);
    if (!value) {
        call.reject(value.error());
        return true;
    }
    // Launching and D-Bus calls can block for a while: never on the delivering thread.
    std::thread([op, value = std::move(*value), call = std::move(call)]() mutable {
        Expected<void> r = op == Op::Url ? open_url(value, call.scopes())
                           : op == Op::Path ? open_path(value, call.scopes())
                                            : reveal(value);
        if (r) call.resolve(nullptr);
        else call.reject(r.error());
    }).detach();
    return true;
}

std::unique_ptr<Plugin> opener_with_commands(OpenerOptions options) {
    return std::make_unique<OpenerCommandsPlugin>(options);
}

}  // namespace shell::plugins
