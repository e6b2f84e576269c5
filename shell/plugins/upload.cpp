#include "shell/plugins/upload.h"

#include <fcntl.h>
#include <glib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "shell/app.h"
#include "shell/confine.h"
#include "shell/plugins/transfer.h"
#include "shell/work_queue.h"

namespace shell::plugins {

namespace upload_detail {

// The path must be absolute and free of NUL characters before it is resolved against the
// application's roots. An Outside refusal becomes one uniform message, and other refusals keep
// their own text.
Expected<shell::confine::Place> confine(std::string_view path, const shell::confine::Roots& roots) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + std::string(path) + "\" is not absolute"};
    if (path.find('\0') != std::string_view::npos) return Error{"invalid path: it holds a NUL character"};
    const std::string outside = "the path " + std::string(path) + " is outside the application's folders";
    auto place = shell::confine::resolve(path, roots);
    if (!place) return Error{place.error().kind == shell::confine::Refusal::Kind::Outside ? outside : place.error().text};
    // Resolving to a root itself is refused too, so only paths strictly below a root are accepted.
    if (place->is_root()) return Error{outside};  // strictly inside
    return std::move(*place);
}

}  // namespace upload_detail

namespace {

constexpr const char* kProgressEvent = "upload://progress";
// The reply body to an upload is limited to 16 MiB.
constexpr std::uint64_t kMaxReplyBody = 16 << 20;

// place is the confined location that all file operations go through, and path is its text for
// messages and replies. method is set only for uploads.
struct Request {
    enum class Kind { Upload, Download } kind;
    Json id;
    std::string url;
    std::string path;  // the place's path
    std::optional<shell::confine::Place> place;
    std::string method;
    transfer::Headers headers;
};

bool http_url(const std::string& url) {
    return (url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0) ||
           (url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0);
}

// id is required and must be a string or an integer (null is refused here). url and path are
// required. method defaults to POST and may only be POST or PUT. headers, when present, must be an
// object of strings, each passed through transfer::check_header. The URL scheme and the path are
// checked after every argument has been parsed.
Expected<Request> read_request(const CommandCall& call, Request::Kind kind) {
    Request r;
    r.kind = kind;
    auto id = call.arg_with<Json>("id", [](const Json& v) -> Expected<Json> {
        if (v.is_string() || v.is_number_integer()) return v;
        return Error{"type must be string or integer, but is " + json_type_name(v)};
    });
    if (!id) return Error{id.error()};
    r.id = *id;
    auto url = call.arg<std::string>("url");
    if (!url) return Error{url.error()};
    r.url = *url;
    auto path = call.arg<std::string>("path");
    if (!path) return Error{path.error()};
    r.path = *path;
    if (kind == Request::Kind::Upload) {
        r.method = "POST";
        if (call.args().contains("method")) {
            auto m = call.arg<std::string>("method");
            if (!m) return Error{m.error()};
            if (*m != "POST" && *m != "PUT") return Error{"the method must be \"POST\" or \"PUT\", not \"" + *m + "\""};
            r.method = *m;
        }
    }
    if (call.args().contains("headers")) {
        auto h = call.arg_with<transfer::Headers>("headers", [](const Json& v) -> Expected<transfer::Headers> {
            if (!v.is_object()) return Error{"type must be object, but is " + json_type_name(v)};
            transfer::Headers out;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!it.value().is_string()) return Error{"the header \"" + it.key() + "\" is not a string"};
                out.emplace_back(it.key(), it.value().get<std::string>());
            }
            return out;
        });
        if (!h) return Error{h.error()};
        for (const auto& [name, value] : *h) {
            if (auto ok = transfer::check_header(name, value); !ok) return Error{ok.error()};
        }
        r.headers = std::move(*h);
    }
    if (!http_url(r.url)) return Error{"the URL " + r.url + " is not an HTTP or HTTPS URL"};
    auto confined = upload_detail::confine(r.path, shell::confine::Roots::of(call.app().paths()));
    if (!confined) return Error{confined.error()};
    // From here on, path is the confined place's path, not the text the caller sent.
    r.path = confined->path();
    r.place = std::move(*confined);
    return r;
}

// g_utf8_make_valid replaces invalid UTF-8 sequences, so any reply body can go into a JSON string.
// The GLib copy is freed after being copied into out.
std::string valid_text(const std::string& bytes) {
    char* s = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out = s;
    g_free(s);
    return out;
}

// throttle is an output parameter, so the caller can call finish on it after the transfer.
transfer::Options options_for(const Request& r, const UploadOptions& o, const AppHandle& app,
                              std::shared_ptr<transfer::ProgressThrottle>& throttle) {
    transfer::Options t;
    t.headers = r.headers;
    t.ca_file = o.ca_file;
    throttle = std::make_shared<transfer::ProgressThrottle>(
        [app, id = r.id](std::uint64_t done, std::optional<std::uint64_t> total) {
            Json p = Json::object();
            p["id"] = id;
            p["progress"] = done;
            p["total"] = total ? Json(*total) : Json(nullptr);
            (void)app.emit(kProgressEvent, p);
        });
    t.progress = [throttle](std::uint64_t d, std::optional<std::uint64_t> total) { (*throttle)(d, total); };
    return t;
}

Expected<Json> do_upload(const Request& r, const UploadOptions& o, const AppHandle& app) {
    // The file is opened through the confined place, not by its path text.
    shell::confine::Fd fd = r.place->open(O_RDONLY);
    if (!fd) return Error{"cannot read " + r.path + ": " + std::strerror(errno)};
    struct stat st{};
    // fstat reads the opened descriptor, so the type and size describe exactly the file being
    // sent.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error{"cannot upload " + r.path + ": it is not a file"};
    std::shared_ptr<transfer::ProgressThrottle> throttle;
    auto t = options_for(r, o, app, throttle);
    t.follow_redirects = false;  // a file is sent to where the page said, nowhere else
    t.max_body = kMaxReplyBody;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto res = transfer::send_file(r.url, r.method, fd.get(), size, t);
    // The file is closed as soon as the send returns, before the reply is examined.
    fd.reset();
    if (!res) return Error{"upload of " + r.path + " failed: " + res.error()};
    if (res->status < 200 || res->status > 299)
        return Error{"upload of " + r.path + " to " + r.url + " failed with HTTP status " + std::to_string(res->status)};
    // The final progress event is sent only after a 2xx reply.
    throttle->finish(size, size);
    Json j = Json::object();
    j["status"] = res->status;
    j["body"] = valid_text(res->body);
    return j;
}

Expected<Json> do_download(const Request& r, const UploadOptions& o, const AppHandle& app) {
    const shell::confine::Place& place = *r.place;
    // dir is only used in messages: the text before the last slash, which always exists because
    // the path is absolute.
    const std::string dir = r.path.substr(0, r.path.rfind('/'));
    if (!place.parent_exists()) return Error{"the folder " + dir + " does not exist"};
    struct stat st{};
    // A new file gets mode 0600, while an existing regular file keeps its own permission bits.
    mode_t mode = 0600;
    if (place.stat(st) == 0) {
        if (!S_ISREG(st.st_mode)) return Error{"cannot download to " + r.path + ": it is not a file"};
        mode = st.st_mode & 07777;
    }
    // Written beside the target and renamed over it once complete: a failed download leaves
    // the old file as it was and no partial file behind.
    std::string tmp;
    // tmp receives the temporary file's name, which fail and replace_with use.
    shell::confine::Fd fd = place.create_temporary("download", tmp);
    if (!fd) return Error{"cannot write in " + dir + ": " + std::strerror(errno)};
    // Every failure after this point closes the descriptor and discards the temporary file.
    auto fail = [&](std::string why) -> Expected<Json> {
        fd.reset();
        place.discard(tmp);
        return Error{std::move(why)};
    };
    std::shared_ptr<transfer::ProgressThrottle> throttle;
    auto t = options_for(r, o, app, throttle);
    auto res = transfer::get_to_fd(r.url, fd.get(), t);
    if (!res) return fail("download of " + r.url + " failed: " + res.error());
    if (res->status < 200 || res->status > 299)
        return fail("download of " + r.url + " failed with HTTP status " + std::to_string(res->status));
    struct stat done{};
    // The size comes from the descriptor before it is closed, so it is what was actually written.
    if (::fstat(fd.get(), &done) != 0) return fail("cannot write " + r.path + ": " + std::strerror(errno));
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
        return fail("cannot write " + r.path + ": " + std::strerror(errno));
    // release hands the descriptor over, so Fd does not close it a second time, and the close
    // result is checked.
    if (::close(fd.release()) != 0) return fail("cannot write " + r.path + ": " + std::strerror(errno));
    // replace_with renames the finished temporary file over the target.
    if (place.replace_with(tmp) != 0) return fail("cannot write " + r.path + ": " + std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(done.st_size);
    throttle->finish(size, size);
    Json j = Json::object();
    j["path"] = r.path;
    j["size"] = size;
    return j;
}

class UploadPlugin final : public Plugin {
public:
    explicit UploadPlugin(UploadOptions options) : options_(std::move(options)) {}
    std::string_view name() const override { return "upload"; }
    std::vector<std::string> commands() const override { return {"upload", "download"}; }

    bool handle(std::string_view command, CommandCall call) override {
        Request::Kind kind;
        if (command == "upload") kind = Request::Kind::Upload;
        else if (command == "download") kind = Request::Kind::Download;
        else return false;
        auto req = read_request(call, kind);
        if (!req) {
            call.reject(req.error());
            return true;
        }
        // A transfer can take minutes: it waits its turn on the transfer queue.
        work::transfers().post([o = options_, r = std::move(*req), call = std::move(call)]() mutable {
            // The job owns copies of the options, the request and the call, so it does not depend
            // on the plugin object while it runs.
            AppHandle app = call.app();
            // The kind chosen in handle decides which transfer runs, and its result answers the
            // call.
            auto res = r.kind == Request::Kind::Upload ? do_upload(r, o, app) : do_download(r, o, app);
            if (res) call.resolve(*res);
            else call.reject(res.error());
        });
        return true;
    }

private:
    UploadOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> upload(UploadOptions options) { return std::make_unique<UploadPlugin>(std::move(options)); }

}  // namespace shell::plugins
