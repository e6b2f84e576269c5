#include "shell/plugins/opener_commands.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "shell/app.h"
#include "shell/confine.h"
#include "shell/core.h"
#include "shell/plugins/zip_directory.h"
#include "shell/work_queue.h"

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
// content must be one of the types of some row (or a type derived from one). The first type
// of a row is what a document of that row is opened as when its name says otherwise.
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

bool lists(const DocumentKind& k, const std::string& type, bool derived) {
    return std::any_of(k.types.begin(), k.types.end(), [&](const char* t) {
        return t != nullptr && (derived ? type_is(type, t) : g_content_type_equals(type.c_str(), t));
    });
}

const DocumentKind* kind_by_extension(std::string_view ext) {
    const auto k = std::find_if(std::begin(kDocuments), std::end(kDocuments),
                                [&](const DocumentKind& d) { return ext == d.extension; });
    return k == std::end(kDocuments) ? nullptr : k;
}

// The row whose own type it is (a ZIP is a .zip, not the .odt a ZIP may be), else the first
// row that lists it, else the first that lists a type it derives from.
const DocumentKind* kind_of_content(const std::string& content) {
    for (const auto& k : kDocuments)
        if (g_content_type_equals(content.c_str(), k.types[0])) return &k;
    for (bool derived : {false, true})
        for (const auto& k : kDocuments)
            if (lists(k, content, derived)) return &k;
    return nullptr;
}

// A ZIP archive that is an office document, by what the archive says of itself: an
// OpenDocument's first entry names its type, an Office Open XML package has its content types
// and the main part's folder. Only the rows' own types count.
const DocumentKind* office_kind(int fd) {
    auto dir = zip::read_directory(fd);
    if (!dir) return nullptr;
    if (dir->mimetype) {
        for (const auto& k : kDocuments)
            if (std::string_view(k.types[0]) == *dir->mimetype && lists(k, "application/zip", false) &&
                k.extension != std::string_view("zip"))
                return &k;
    }
    const auto has = [&](auto pred) { return std::any_of(dir->names.begin(), dir->names.end(), pred); };
    if (!has([](const std::string& n) { return n == "[Content_Types].xml"; })) return nullptr;
    for (const auto& [folder, ext] : {std::pair{"word/", "docx"}, {"xl/", "xlsx"}, {"ppt/", "pptx"}})
        if (has([folder = std::string_view(folder)](const std::string& n) { return n.starts_with(folder); }))
            return kind_by_extension(ext);
    return nullptr;
}

// From the name, the content, or both (a null `head`: the name alone).
std::string guess(const char* name, const std::string* head) {
    gchar* t = head == nullptr ? g_content_type_guess(name, nullptr, 0, nullptr)
                               : g_content_type_guess(name, reinterpret_cast<const guchar*>(head->data()), head->size(), nullptr);
    std::string out = t != nullptr ? t : "application/octet-stream";
    g_free(t);
    return out;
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
    if (S_ISDIR(st.st_mode)) return DocumentCheck{"it is a folder", "", ""};
    if (!S_ISREG(st.st_mode)) return DocumentCheck{"it is not a regular file", "", ""};
    if ((st.st_mode & 0111) != 0) return DocumentCheck{"it is an executable file", "", ""};

    std::string head(64 * 1024, '\0');  // enough for every magic the type database looks for
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return Error{std::strerror(errno)};
    head.resize(static_cast<std::size_t>(n));
    const std::string file_name(name);
    const std::string named = guess(file_name.c_str(), &head);  // what the desktop would make of it
    const std::string content = guess(nullptr, &head);          // what the bytes alone say
    for (const std::string& t : {named, content})
        for (const char* p : kProgramTypes)
            if (g_content_type_is_a(t.c_str(), p))
                return DocumentCheck{"it is a program, script or desktop entry (" + t + ")", "", ""};

    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == file_name.size())
        return DocumentCheck{"it is a file without an extension", "", ""};
    std::string ext = file_name.substr(dot + 1);
    for (char& c : ext) c = g_ascii_tolower(c);
    const DocumentKind* named_kind = kind_by_extension(ext);
    if (named_kind == nullptr) return DocumentCheck{"it is a ." + ext + " file", "", ""};
    if (lists(*named_kind, content, true)) {
        // Opened as what its name says it is (a word-processor file, not the zip it is made
        // of); a name the type database does not know opens as what the content is.
        DocumentCheck out{"", guess(file_name.c_str(), nullptr), file_name};
        if (g_content_type_is_unknown(out.type.c_str())) out.type = content;
        return out;
    }
    // Named as one document and made as another (the portal's documents are all saved as
    // ".pdf"): opened as what it is made of, under that row's extension, so that applications
    // which go by the name take it for what it is.
    const DocumentKind* made = type_is(content, "application/zip") ? office_kind(fd) : nullptr;
    if (made == nullptr) made = kind_of_content(content);
    if (made == nullptr) return DocumentCheck{"it is " + content + " content in a ." + ext + " file", "", ""};
    return DocumentCheck{"", made->types[0], file_name.substr(0, dot + 1) + made->extension};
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

Expected<void> open_url(const std::string& url, const CallScopes& scopes) {
    GError* err = nullptr;
    if (url.empty() || has_control(url) || url.find(' ') != std::string::npos ||
        !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &err)) {
        if (err != nullptr) g_error_free(err);
        return Error{"\"" + url + "\" is not a valid URL"};
    }
    if (!scope_allows(scopes, "url", url)) return Error{"the URL " + url + " is not allowed to be opened"};
    if (auto ok = detail::launch(url, ""); !ok) return Error{"cannot open " + url + ": " + ok.error().text};
    return {};
}

std::string file_uri(const std::string& path) {
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = u != nullptr ? u : "";
    g_free(u);
    return out;
}

// Refused before anything is resolved: a NUL would cut the name short for every C call.
Expected<void> absolute_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + path + "\" is not absolute"};
    if (path.find('\0') != std::string::npos) return Error{"invalid path: it holds a NUL character"};
    return {};
}

Expected<void> open_path(const std::string& path, const CallScopes& scopes, const confine::Roots& roots,
                         PrivateCopies& copies) {
    if (auto ok = absolute_path(path); !ok) return ok;
    const std::string not_allowed = "the path " + path + " is not allowed to be opened";
    // Checked on the resolved path: neither ".." nor a link leads out of the scope, and what
    // is judged below is the file that was checked, read through its descriptor.
    auto place = confine::resolve(path, roots);
    if (!place) return Error{place.error().kind == confine::Refusal::Kind::Outside ? not_allowed : place.error().text};
    if (!scope_allows(scopes, "path", place->path())) return Error{not_allowed};
    confine::Fd fd = place->open(O_RDONLY);
    if (!fd) return Error{"cannot open " + path + ": " + std::strerror(errno)};
    auto refused = [&](const std::string& why) { return "refusing to open " + path + ": " + why + ", not a document"; };
    // The copy below takes what the file holds: a file made huge by truncation would fill the
    // private folder (memory, under the runtime folder).
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > PrivateCopies::kMaxCopyBytes)
        return Error{"refusing to open " + path + ": it is larger than " + std::to_string(PrivateCopies::kMaxCopyBytes) +
                     " bytes (1 GiB), the most a document handed to the desktop may have"};
    auto doc = check_document(place->name(), fd.get());
    if (!doc) return Error{"cannot read " + path + ": " + doc.error()};
    if (!doc->refusal.empty()) return Error{refused(doc->refusal)};

    // The desktop opens what it is given by name, later than any check: it gets a copy that
    // page script cannot reach, judged again (the page's file may have been rewritten since).
    auto copy = copies.make(fd.get(), doc->name);
    if (!copy) return Error{"cannot open " + path + ": " + copy.error()};
    auto again = check_document(doc->name, copy->fd.get());
    std::string why = !again ? "cannot read " + path + ": " + again.error()
                      : !again->refusal.empty() ? refused(again->refusal)
                      : again->name != doc->name ? "cannot open " + path + ": it changed while it was being opened"
                                                 : "";
    if (!why.empty()) {
        copies.discard(*copy);
        return Error{why};
    }
    // The application chosen for the very type that was checked.
    if (auto ok = detail::launch(file_uri(copy->path), again->type); !ok) {
        if (ok.error().no_application)
            return Error{"no application is registered to open " + path + " (" + again->type + ")"};
        return Error{"cannot open " + path + ": " + ok.error().text};
    }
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
    std::string parent_uri, parent_path;
    if (parent != nullptr) {
        char* p = g_file_get_uri(parent);
        parent_uri = p;
        g_free(p);
        p = g_file_get_path(parent);
        parent_path = p != nullptr ? p : "";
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
    // Opened as a folder by the folder handler, never by the handler of whatever the name holds
    // when it starts: a file swapped in reaches the file manager, which shows it as a file.
    if (!confine::Fd(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
        return Error{"cannot reveal " + path + ": " + parent_path + ": " + std::strerror(errno)};
    if (auto ok = detail::launch(parent_uri, "inode/directory"); !ok) {
        if (ok.error().no_application) return Error{"cannot reveal " + path + ": no application is registered to open folders"};
        return Error{"cannot open " + parent_uri + ": " + ok.error().text};
    }
    return {};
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
    // Launching and D-Bus calls can block for a while: never on the delivering thread, and
    // never on the transfers' threads, which a slow download may hold.
    work::launches().post([op, value = std::move(*value), copies = copies_, call = std::move(call)]() mutable {
        Expected<void> r = op == Op::Url  ? open_url(value, call.scopes())
                           : op == Op::Path ? open_path(value, call.scopes(), confine::Roots::of(call.app().paths()), *copies)
                                            : reveal(value);
        if (r) call.resolve(nullptr);
        else call.reject(r.error());
    });
    return true;
}

Expected<void> OpenerCommandsPlugin::initialize(const AppHandle& app) {
    const Paths& p = app.paths();
    copies_ = std::make_shared<PrivateCopies>(app.context().config.identifier,
                                              std::vector<std::string>{p.config, p.data, p.local_data, p.cache, p.log});
    return {};
}

void OpenerCommandsPlugin::on_exit() {
    if (copies_) copies_->remove_all();
}

std::unique_ptr<Plugin> opener_with_commands(OpenerOptions options) {
    return std::make_unique<OpenerCommandsPlugin>(options);
}

}  // namespace shell::plugins
