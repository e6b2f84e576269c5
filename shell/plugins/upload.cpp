#include "shell/plugins/upload.h"

#include <fcntl.h>
#include <glib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/app.h"
#include "shell/plugins/transfer.h"

namespace shell::plugins {

namespace upload_detail {

namespace {

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Absolute and normal, with every existing component resolved through links; components that
// do not exist yet are taken as written.
Expected<std::string> resolve(std::string_view path) {
    if (path.empty() || path[0] != '/') return Error{"the path \"" + std::string(path) + "\" is not absolute"};
    if (path.find('\0') != std::string_view::npos) return Error{"the path has a NUL byte"};
    std::string cur;  // "" is the root
    for (const auto& c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // `cur` is resolved as far as it exists, so this parent is the real one.
            auto slash = cur.rfind('/');
            cur = slash == std::string::npos ? std::string() : cur.substr(0, slash);
            continue;
        }
        std::string next = cur + "/" + c;
        struct stat st{};
        // Every component is looked up, also after ".." led back from a missing one.
        if (::lstat(next.c_str(), &st) == 0) {
            char buf[PATH_MAX];
            if (::realpath(next.c_str(), buf) == nullptr)
                return Error{"cannot resolve the path " + std::string(path) + ": " + std::strerror(errno)};
            cur = buf;
            if (cur == "/") cur.clear();
            continue;
        }
        cur = next;
    }
    return cur.empty() ? std::string("/") : cur;
}

}  // namespace

Expected<std::string> confine(std::string_view path, const std::vector<std::string>& folders) {
    auto real = resolve(path);
    if (!real) return Error{real.error()};
    for (const auto& f : folders) {
        if (f.empty()) continue;
        auto root = resolve(f);
        if (!root) continue;
        if (*root != "/" && real->size() > root->size() && real->compare(0, root->size(), *root) == 0 &&
            (*real)[root->size()] == '/')
            return *real;
    }
    return Error{"the path " + std::string(path) + " is outside the application's folders"};
}

}  // namespace upload_detail

namespace {

constexpr const char* kProgressEvent = "upload://progress";
constexpr std::uint64_t kMaxReplyBody = 16 << 20;

struct Request {
    enum class Kind { Upload, Download } kind;
    Json id;
    std::string url;
    std::string path;  // confined
    std::string method;
    transfer::Headers headers;
};

std::vector<std::string> folders_of(const AppHandle& app) {
    const Paths& p = app.paths();
    return {p.config, p.data, p.local_data, p.cache, p.log};
}

bool http_url(const std::string& url) {
    return (url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0) ||
           (url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0);
}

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
    auto confined = upload_detail::confine(r.path, folders_of(call.app()));
    if (!confined) return Error{confined.error()};
    r.path = *confined;
    return r;
}

std::string valid_text(const std::string& bytes) {
    char* s = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out = s;
    g_free(s);
    return out;
}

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
    int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error{"cannot read " + r.path + ": " + std::strerror(errno)};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{"cannot upload " + r.path + ": it is not a file"};
    }
    std::shared_ptr<transfer::ProgressThrottle> throttle;
    auto t = options_for(r, o, app, throttle);
    t.follow_redirects = false;  // a file is sent to where the page said, nowhere else
    t.max_body = kMaxReplyBody;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto res = transfer::send_file(r.url, r.method, fd, size, t);
    ::close(fd);
    if (!res) return Error{"upload of " + r.path + " failed: " + res.error()};
    if (res->status < 200 || res->status > 299)
        return Error{"upload of " + r.path + " to " + r.url + " failed with HTTP status " + std::to_string(res->status)};
    throttle->finish(size, size);
    Json j = Json::object();
    j["status"] = res->status;
    j["body"] = valid_text(res->body);
    return j;
}

Expected<Json> do_download(const Request& r, const UploadOptions& o, const AppHandle& app) {
    auto slash = r.path.rfind('/');
    const std::string dir = slash == 0 ? "/" : r.path.substr(0, slash);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error{"the folder " + dir + " does not exist"};
    mode_t mode = 0600;
    if (::lstat(r.path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Error{"cannot download to " + r.path + ": it is not a file"};
        mode = st.st_mode & 07777;
    }
    // Written beside the target and renamed over it once complete: a failed download leaves
    // the old file as it was and no partial file behind.
    std::string tmp = dir + "/." + r.path.substr(slash + 1) + ".download-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error{"cannot write in " + dir + ": " + std::strerror(errno)};
    auto fail = [&](std::string why) -> Expected<Json> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error{std::move(why)};
    };
    std::shared_ptr<transfer::ProgressThrottle> throttle;
    auto t = options_for(r, o, app, throttle);
    auto res = transfer::get_to_fd(r.url, fd, t);
    if (!res) return fail("download of " + r.url + " failed: " + res.error());
    if (res->status < 200 || res->status > 299)
        return fail("download of " + r.url + " failed with HTTP status " + std::to_string(res->status));
    struct stat done{};
    if (::fstat(fd, &done) != 0) return fail("cannot write " + r.path + ": " + std::strerror(errno));
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail("cannot write " + r.path + ": " + std::strerror(errno));
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Error{"cannot write " + r.path + ": " + std::strerror(e)};
    }
    if (::rename(tmp.c_str(), r.path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Error{"cannot write " + r.path + ": " + std::strerror(e)};
    }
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
        // A transfer can take minutes: it gets a thread of its own.
        std::thread([o = options_, r = std::move(*req), call = std::move(call)]() mutable {
            AppHandle app = call.app();
            auto res = r.kind == Request::Kind::Upload ? do_upload(r, o, app) : do_download(r, o, app);
            if (res) call.resolve(*res);
            else call.reject(res.error());
        }).detach();
        return true;
    }

private:
    UploadOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> upload(UploadOptions options) { return std::make_unique<UploadPlugin>(std::move(options)); }

}  // namespace shell::plugins
