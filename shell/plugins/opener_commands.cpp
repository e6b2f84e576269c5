#include "shell/plugins/opener_commands.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "shell/app.h"
#include "shell/confine.h"

namespace shell::plugins {

namespace opener_detail {

namespace {

bool entry_matches(const ScopeEntry& e, std::string_view key, std::string_view value) {
    if (e.key != key) return false;
    if (key == "path") return path_glob(e.pattern, value);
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

// The documents open_path hands to a default application: by extension (any case), and the
// content must be one of the types beside it (or a type derived from one).
struct DocumentKind {
    const char* extension;
    std::array<const char*, 3> types;
};
constexpr DocumentKind kDocuments[] = {
    {"pdf", {"application/pdf"}},
    {"odt", {"application/vnd.oasis.opendocument.text", "application/zip"}},
    {"ods", {"application/vnd.oasis.opendocument.spreadsheet", "application/zip"}},
    {"odp", {"application/vnd.oasis.opendocument.presentation", "application/zip"}},
    {"doc", {"application/msword", "application/x-ole-storage"}},
    {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/zip"}},
    {"xls", {"application/vnd.ms-excel", "application/x-ole-storage"}},
    {"xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip"}},
    {"ppt", {"application/vnd.ms-powerpoint", "application/x-ole-storage"}},
    {"pptx", {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/zip"}},
    {"rtf", {"application/rtf", "text/rtf"}},
    {"txt", {"text/plain"}},
    {"csv", {"text/csv", "text/plain"}},
    {"png", {"image/png"}},
    {"jpg", {"image/jpeg"}},
    {"jpeg", {"image/jpeg"}},
    {"gif", {"image/gif"}},
    {"webp", {"image/webp"}},
    {"tif", {"image/tiff"}},
    {"tiff", {"image/tiff"}},
    {"bmp", {"image/bmp", "image/x-bmp"}},
    {"mp3", {"audio/mpeg"}},
    {"wav", {"audio/x-wav", "audio/wav", "audio/vnd.wave"}},
    {"ogg", {"application/ogg", "audio/ogg", "video/ogg"}},
    {"mp4", {"video/mp4", "audio/mp4"}},
    {"webm", {"video/webm", "audio/webm", "video/x-matroska"}},
    {"eml", {"message/rfc822", "text/plain"}},
    {"msg", {"application/vnd.ms-outlook", "application/x-ole-storage"}},
    {"zip", {"application/zip"}},
};

bool type_is(const std::string& type, std::string_view family) {
    const std::string f(family);
    // Every text type derives from text/plain: for it, only the type itself counts.
    return g_content_type_equals(type.c_str(), f.c_str()) ||
           (family != "text/plain" && g_content_type_is_a(type.c_str(), f.c_str()));
}

// From the name, the content, or both (a null `head`: the name alone).
std::string guess(const char* name, const std::string* head) {
    gchar* t = head == nullptr ? g_content_type_guess(name, nullptr, 0, nullptr)
                               : g_content_type_guess(name, reinterpret_cast<const guchar*>(head->data()), head->size(), nullptr);
    std::string out = t != nullptr ? t : "application/octet-stream";
    g_free(t);
    return out;
}

std::string gerror_text(GError* err) {
    std::string s = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return s;
}

}  // namespace

bool url_glob(std::string_view pattern, std::string_view url) { return glob_match(pattern, url); }
bool path_glob(std::string_view pattern, std::string_view path) { return glob_match(pattern, path, true); }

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

Expected<DocumentCheck> check_document(std::string_view name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{std::strerror(errno)};
    if (S_ISDIR(st.st_mode)) return DocumentCheck{"it is a folder", ""};
    if (!S_ISREG(st.st_mode)) return DocumentCheck{"it is not a regular file", ""};
    if ((st.st_mode & 0111) != 0) return DocumentCheck{"it is an executable file", ""};

    std::string head(64 * 1024, '\0');  // enough for every magic the type database looks for
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return Error{std::strerror(errno)};
    head.resize(static_cast<std::size_t>(n));
    const std::string file_name(name);
    const std::string named = guess(file_name.c_str(), &head);  // what the desktop would make of it
    const std::string content = guess(nullptr, &head);          // what the bytes alone say
    for (const std::string& t : {named, content})
        for (const char* p : kProgramTypes)
            if (g_content_type_is_a(t.c_str(), p)) return DocumentCheck{"it is a program, script or desktop entry (" + t + ")", ""};

    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == file_name.size())
        return DocumentCheck{"it is a file without an extension", ""};
    std::string ext = file_name.substr(dot + 1);
    for (char& c : ext) c = g_ascii_tolower(c);
    const auto doc = std::find_if(std::begin(kDocuments), std::end(kDocuments),
                                  [&](const DocumentKind& k) { return ext == k.extension; });
    if (doc == std::end(kDocuments)) return DocumentCheck{"it is a ." + ext + " file", ""};
    if (std::none_of(doc->types.begin(), doc->types.end(),
                     [&](const char* t) { return t != nullptr && type_is(content, t); }))
        return DocumentCheck{"it is " + content + " content in a ." + ext + " file", ""};

    // Opened as what its name says it is (a word-processor file, not the zip it is made of);
    // a name the type database does not know opens as what the content is.
    DocumentCheck out{"", guess(file_name.c_str(), nullptr)};
    if (g_content_type_is_unknown(out.type.c_str())) out.type = content;
    return out;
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

// Refused before anything is resolved: a NUL would cut the name short for every C call.
Expected<void> absolute_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + path + "\" is not absolute"};
    if (path.find('\0') != std::string::npos) return Error{"invalid path: it holds a NUL character"};
    return {};
}

Expected<void> open_path(const std::string& path, const CallScopes& scopes, const confine::Roots& roots) {
    if (auto ok = absolute_path(path); !ok) return ok;
    const std::string not_allowed = "the path " + path + " is not allowed to be opened";
    // Checked on the resolved path: neither ".." nor a link leads out of the scope, and what
    // is judged below is the file that was checked, read through its descriptor.
    auto place = confine::resolve(path, roots);
    if (!place) return Error{place.error().kind == confine::Refusal::Kind::Outside ? not_allowed : place.error().text};
    if (!scope_allows(scopes, "path", place->path())) return Error{not_allowed};
    confine::Fd fd = place->open(O_RDONLY);
    if (!fd) return Error{"cannot open " + path + ": " + std::strerror(errno)};
    auto doc = check_document(place->name(), fd.get());
    if (!doc) return Error{"cannot read " + path + ": " + doc.error()};
    if (!doc->refusal.empty()) return Error{"refusing to open " + path + ": " + doc->refusal + ", not a document"};

    // The application chosen for the very type that was checked above.
    GAppInfo* app = g_app_info_get_default_for_type(doc->type.c_str(), FALSE);
    if (app == nullptr) return Error{"no application is registered to open " + path + " (" + doc->type + ")"};
    GFile* file = g_file_new_for_path(place->path().c_str());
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
    if (auto ok = absolute_path(path); !ok) return ok;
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
                           : op == Op::Path ? open_path(value, call.scopes(), confine::Roots::of(call.app().paths()))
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
