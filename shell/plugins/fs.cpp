#include "shell/plugins/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <glib.h>

#include "shell/app.h"
#include "shell/core.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

// --- Base64 ---------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(s);
    g_free(s);
    return out;
}

Expected<std::string> base64_decode(std::string_view text) {
    // GLib's decoder skips what it does not know; refuse such text instead of writing garbage.
    auto in_alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    if (text.size() % 4 != 0) return Error{"the data is not Base64: its length is not a multiple of 4"};
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i + pad < text.size(); ++i)
        if (!in_alphabet(text[i]))
            return Error{"the data is not Base64: unexpected character at offset " + std::to_string(i)};
    if (text.empty()) return std::string();
    std::string copy(text);
    gsize n = 0;
    guchar* raw = g_base64_decode(copy.c_str(), &n);
    std::string out(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    return out;
}

namespace fs_scope {

namespace {

std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out.append("/").append(p);
    return out;
}

bool only_dots_left(const std::deque<std::string>& todo) {
    return std::all_of(todo.begin(), todo.end(), [](const std::string& c) { return c.empty() || c == "."; });
}

// "*" within one segment.
bool segment_matches(std::string_view pat, std::string_view seg) {
    std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < seg.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = s;
        } else if (p < pat.size() && pat[p] == seg[s]) {
            ++p;
            ++s;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

bool segments_match(const std::vector<std::string>& pat, std::size_t i, const std::vector<std::string>& seg,
                    std::size_t j) {
    if (i == pat.size()) return j == seg.size();
    if (pat[i] == "**") {
        for (std::size_t k = j; k <= seg.size(); ++k)
            if (segments_match(pat, i + 1, seg, k)) return true;
        return false;
    }
    if (j == seg.size()) return false;
    return segment_matches(pat[i], seg[j]) && segments_match(pat, i + 1, seg, j + 1);
}

std::vector<std::string> nonempty_segments(std::string_view p) {
    std::vector<std::string> out;
    for (auto& s : split_path(p))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

// A pattern's literal leading folders may themselves pass through links (a cache folder that
// is a link to another disk): resolve them as paths are resolved, so both sides compare alike.
std::string canonical_pattern(std::string_view pattern) {
    auto segs = nonempty_segments(pattern);
    std::size_t literal = 0;
    while (literal < segs.size() && segs[literal].find('*') == std::string::npos) ++literal;
    std::vector<std::string> head(segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(literal));
    auto resolved = resolve(join_components(head), Follow::All);
    std::string out = resolved ? *resolved : join_components(head);
    for (std::size_t i = literal; i < segs.size(); ++i) {
        if (out.back() != '/') out += '/';
        out += segs[i];
    }
    return out;
}

std::string refusal(std::string_view given, const std::string& resolved) {
    std::string s = "forbidden path: \"";
    s.append(given).append("\" is outside the folders this command may use");
    if (resolved != given) s.append(" (it resolves to \"").append(resolved).append("\")");
    return s;
}

}  // namespace

Expected<std::string> resolve(std::string_view path, Follow follow) {
    if (path.find('\0') != std::string_view::npos) return Error{"invalid path: it holds a NUL character"};
    if (path.empty() || path.front() != '/')
        return Error{"invalid path \"" + std::string(path) + "\": the path must be absolute"};

    std::vector<std::string> done;  // resolved components, none a link
    std::deque<std::string> todo;
    for (auto& c : split_path(path)) todo.push_back(std::move(c));
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        if (follow == Follow::NotLast && only_dots_left(todo)) {
            done.push_back(std::move(c));
            continue;
        }
        done.push_back(c);
        std::string here = join_components(done);
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // missing parts stay as written
        if (++links > 40) return Error{"invalid path \"" + std::string(path) + "\": too many levels of symbolic links"};
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0) continue;
        target.resize(static_cast<std::size_t>(n));
        done.pop_back();
        if (!target.empty() && target.front() == '/') done.clear();
        auto parts = split_path(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return join_components(done);
}

bool matches(std::string_view pattern, std::string_view path) {
    return segments_match(nonempty_segments(pattern), 0, nonempty_segments(path), 0);
}

Expected<std::string> check(std::string_view path, const CallScopes& scopes, Follow follow) {
    auto resolved = resolve(path, follow);
    if (!resolved) return resolved;

    std::vector<const ScopeLists*> lists;
    for (const auto& l : scopes.command) lists.push_back(&l);
    if (scopes.global) lists.push_back(&*scopes.global);

    auto any = [&](auto member) {
        for (const ScopeLists* l : lists)
            for (const ScopeEntry& e : l->*member)
                if (e.key == "path" && matches(canonical_pattern(e.pattern), *resolved)) return true;
        return false;
    };
    if (any(&ScopeLists::deny) || !any(&ScopeLists::allow)) return Error{refusal(path, *resolved)};
    return resolved;
}

}  // namespace fs_scope

namespace {

using fs_scope::Follow;

std::string sys_error(std::string_view what, std::string_view path, int err) {
    std::string s(what);
    s.append(" \"").append(path).append("\": ").append(std::strerror(err));
    return s;
}

// An optional key: absent or null gives the default.
template <typename T>
Expected<T> opt_arg(const CommandCall& call, std::string_view key, T fallback) {
    const Json& a = call.args();
    if (!a.is_object()) return fallback;
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return fallback;
    return call.arg<T>(key);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Expected<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::strerror(errno)};
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<std::string> read_all(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return Error{std::strerror(errno)};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::strerror(errno)};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(v);
    g_free(v);
    return out;
}

double ms(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000); }

// --- resources ------------------------------------------------------------------------------

class FileHandle final : public Resource {
public:
    FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileHandle() override { close(); }
    void close() override {
        std::lock_guard l(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    Expected<std::size_t> write(std::string_view data) {
        std::lock_guard l(mu_);
        if (fd_ < 0) return Error{"the file is closed"};
        auto r = write_all(fd_, data);
        if (!r) return Error{"failed to write to \"" + path_ + "\": " + r.error()};
        return data.size();
    }
    Expected<void> truncate(off_t len) {
        std::lock_guard l(mu_);
        if (fd_ < 0) return Error{"the file is closed"};
        if (::ftruncate(fd_, len) != 0) return Error{sys_error("failed to truncate", path_, errno)};
        return {};
    }

private:
    std::mutex mu_;
    int fd_;
    std::string path_;
};

class LineReader final : public Resource {
public:
    LineReader(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
    ~LineReader() override { close(); }
    void close() override {
        std::lock_guard l(mu_);
        if (f_ != nullptr) std::fclose(f_);
        f_ = nullptr;
    }
    // The next line without its end ("\n" or "\r\n"); nothing at the end of the file.
    Expected<std::optional<std::string>> next() {
        std::lock_guard l(mu_);
        if (f_ == nullptr) return Error{"the file is closed"};
        char* line = nullptr;
        std::size_t cap = 0;
        errno = 0;
        ssize_t n = ::getline(&line, &cap, f_);
        if (n < 0) {
            int err = errno;
            std::free(line);
            if (err != 0 && std::ferror(f_)) return Error{sys_error("failed to read", path_, err)};
            return std::optional<std::string>{};
        }
        std::string s(line, static_cast<std::size_t>(n));
        std::free(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return std::optional<std::string>{valid_utf8(s)};
    }

private:
    std::mutex mu_;
    std::FILE* f_;
    std::string path_;
};

// Watches a file or folder with inotify on a thread of its own, sending each change to the
// calling window as the event "fs-watch".
class Watcher final : public Resource {
public:
    static Expected<std::shared_ptr<Watcher>> create(const std::string& path, bool recursive,
                                                     std::weak_ptr<detail::Core> core, std::string window) {
        auto w = std::shared_ptr<Watcher>(new Watcher(recursive, std::move(core), std::move(window)));
        w->ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        w->efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->ifd_ < 0 || w->efd_ < 0) return Error{sys_error("failed to watch", path, errno)};
        int wd = ::inotify_add_watch(w->ifd_, path.c_str(), kMask);
        if (wd < 0) return Error{sys_error("failed to watch", path, errno)};
        w->dirs_[wd] = path;
        if (recursive) w->add_tree(path);
        return w;
    }
    ~Watcher() override { close(); }

    void start(ResourceId rid) {
        rid_ = rid;
        thread_ = std::thread([this] { run(); });
    }
    void close() override {
        std::lock_guard l(close_mu_);
        if (efd_ >= 0) {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(efd_, &one, sizeof one);
            (void)ignored;
        }
        if (thread_.joinable()) thread_.join();
        if (ifd_ >= 0) ::close(ifd_);
        if (efd_ >= 0) ::close(efd_);
        ifd_ = efd_ = -1;
    }

private:
    static constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                           IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

    Watcher(bool recursive, std::weak_ptr<detail::Core> core, std::string window)
        : recursive_(recursive), core_(std::move(core)), window_(std::move(window)) {}

    // Sub-folders reached through links are not watched: a link must not lead outside.
    void add_tree(const std::string& root) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
            int wd = ::inotify_add_watch(ifd_, it->path().c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) dirs_[wd] = it->path().string();
        }
    }

    void run() {
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            struct pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            ssize_t n = ::read(ifd_, buf, sizeof buf);
            if (n <= 0) continue;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + ev->len;
                handle(*ev);
            }
        }
    }

    void handle(const struct inotify_event& ev) {
        auto it = dirs_.find(ev.wd);
        if (it == dirs_.end()) return;
        std::string path = it->second;
        if (ev.len > 0 && ev.name[0] != '\0') path += "/" + std::string(ev.name);
        if (ev.mask & IN_IGNORED) {
            dirs_.erase(it);
            return;
        }
        const char* kind = nullptr;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            kind = "create";
            if (recursive_ && (ev.mask & IN_ISDIR)) {
                int wd = ::inotify_add_watch(ifd_, path.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
                if (wd >= 0) dirs_[wd] = path;
                add_tree(path);
            }
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
            kind = "modify";
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
            kind = "remove";
        }
        if (kind == nullptr) return;
        if (auto core = core_.lock())
            (void)AppHandle(core).emit_to(window_, "fs-watch", Json{{"rid", rid_}, {"kind", kind}, {"path", path}});
    }

    bool recursive_;
    std::weak_ptr<detail::Core> core_;
    std::string window_;
    ResourceId rid_ = 0;
    int ifd_ = -1;
    int efd_ = -1;
    std::map<int, std::string> dirs_;  // used by the watcher thread only once it runs
    std::mutex close_mu_;
    std::thread thread_;
};

// --- commands -------------------------------------------------------------------------------

struct Ctx {
    std::shared_ptr<ResourceTable> table;
};

using Handler = void (*)(const Ctx&, CommandCall&);

// Reads a path key and checks it against the call's scopes; the error is the rejection text.
Expected<std::string> scoped_path(const CommandCall& call, std::string_view key, Follow follow = Follow::All) {
    auto p = call.arg<std::string>(key);
    if (!p) return p;
    return fs_scope::check(*p, call.scopes(), follow);
}

template <typename T>
std::shared_ptr<T> resource_arg(const Ctx& ctx, CommandCall& call) {
    auto rid = call.arg<ResourceId>("rid");
    if (!rid) {
        call.reject(rid.error());
        return nullptr;
    }
    auto r = ctx.table->get<T>(*rid);
    if (!r) call.reject(unknown_resource_text(*rid));
    return r;
}

#define ORV_TRY(var, expr)              \
    auto var = (expr);                  \
    if (!var) {                         \
        call.reject(var.error());       \
        return;                         \
    }

void cmd_exists(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    struct stat st {};
    call.resolve(::stat(path->c_str(), &st) == 0);
}

void cmd_read_file(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    auto data = read_all(*path);
    if (!data) return call.reject("failed to read file \"" + *path + "\": " + data.error());
    call.resolve(base64_encode(*data));
}

void cmd_read_text_file(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    auto data = read_all(*path);
    if (!data) return call.reject("failed to read file \"" + *path + "\": " + data.error());
    call.resolve(valid_utf8(*data));
}

void cmd_read_text_file_lines(const Ctx& ctx, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return call.reject(sys_error("failed to open file", *path, errno));
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        return call.reject(sys_error("failed to open file", *path, errno));
    }
    call.resolve(ctx.table->add(std::make_shared<LineReader>(f, *path)));
}

void cmd_read_text_file_lines_next(const Ctx& ctx, CommandCall& call) {
    auto reader = resource_arg<LineReader>(ctx, call);
    if (!reader) return;
    ORV_TRY(line, reader->next());
    call.resolve(*line ? Json(**line) : Json(nullptr));
}

struct WriteFlags {
    bool append = false, create = true, create_new = false;
};

Expected<WriteFlags> write_flags(const CommandCall& call) {
    WriteFlags f;
    auto append = opt_arg<bool>(call, "append", false);
    if (!append) return Error{append.error()};
    auto create = opt_arg<bool>(call, "create", true);
    if (!create) return Error{create.error()};
    auto create_new = opt_arg<bool>(call, "createNew", false);
    if (!create_new) return Error{create_new.error()};
    f.append = *append;
    f.create = *create;
    f.create_new = *create_new;
    return f;
}

void write_path(CommandCall& call, const std::string& path, const WriteFlags& f, std::string_view data) {
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (f.append ? O_APPEND : O_TRUNC);
    if (f.create || f.create_new) flags |= O_CREAT;
    if (f.create_new) flags |= O_EXCL;
    Fd fd(::open(path.c_str(), flags, 0666));
    if (fd.fd < 0) return call.reject(sys_error("failed to write file", path, errno));
    auto r = write_all(fd.fd, data);
    if (!r) return call.reject("failed to write file \"" + path + "\": " + r.error());
    call.resolve(nullptr);
}

void cmd_write_file(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    ORV_TRY(flags, write_flags(call));
    ORV_TRY(data, call.arg_with<std::string>("data", [](const Json& v) -> Expected<std::string> {
        auto s = from_json_value<std::string>(v);
        if (!s) return s;
        return base64_decode(*s);
    }));
    write_path(call, *path, *flags, *data);
}

void cmd_write_text_file(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    ORV_TRY(flags, write_flags(call));
    ORV_TRY(data, call.arg<std::string>("data"));
    write_path(call, *path, *flags, *data);
}

void cmd_create(const Ctx& ctx, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return call.reject(sys_error("failed to create file", *path, errno));
    call.resolve(ctx.table->add(std::make_shared<FileHandle>(fd, *path)));
}

void cmd_write(const Ctx& ctx, CommandCall& call) {
    auto file = resource_arg<FileHandle>(ctx, call);
    if (!file) return;
    ORV_TRY(data, call.arg_with<std::string>("data", [](const Json& v) -> Expected<std::string> {
        auto s = from_json_value<std::string>(v);
        if (!s) return s;
        return base64_decode(*s);
    }));
    ORV_TRY(n, file->write(*data));
    call.resolve(*n);
}

void cmd_ftruncate(const Ctx& ctx, CommandCall& call) {
    auto file = resource_arg<FileHandle>(ctx, call);
    if (!file) return;
    ORV_TRY(len, opt_arg<std::int64_t>(call, "len", 0));
    if (*len < 0) return call.reject("invalid length " + std::to_string(*len) + ": it must not be negative");
    ORV_TRY(r, file->truncate(static_cast<off_t>(*len)));
    call.resolve(nullptr);
}

void cmd_truncate(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    ORV_TRY(len, opt_arg<std::int64_t>(call, "len", 0));
    if (*len < 0) return call.reject("invalid length " + std::to_string(*len) + ": it must not be negative");
    if (::truncate(path->c_str(), static_cast<off_t>(*len)) != 0)
        return call.reject(sys_error("failed to truncate", *path, errno));
    call.resolve(nullptr);
}

void cmd_copy_file(const Ctx&, CommandCall& call) {
    ORV_TRY(from, scoped_path(call, "fromPath"));
    ORV_TRY(to, scoped_path(call, "toPath"));
    std::error_code ec;
    std::filesystem::copy_file(*from, *to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return call.reject("failed to copy \"" + *from + "\" to \"" + *to + "\": " + ec.message());
    call.resolve(nullptr);
}

void cmd_mkdir(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    std::error_code ec;
    if (*recursive) {
        std::filesystem::create_directories(*path, ec);
        if (ec) return call.reject("failed to create folder \"" + *path + "\": " + ec.message());
    } else if (::mkdir(path->c_str(), 0777) != 0) {
        return call.reject(sys_error("failed to create folder", *path, errno));
    }
    call.resolve(nullptr);
}

void cmd_read_dir(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    std::error_code ec;
    std::filesystem::directory_iterator it(*path, ec);
    if (ec) return call.reject("failed to read folder \"" + *path + "\": " + ec.message());
    std::vector<std::pair<std::string, Json>> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return call.reject("failed to read folder \"" + *path + "\": " + ec.message());
        std::error_code e2;
        auto st = it->symlink_status(e2);
        bool link = std::filesystem::is_symlink(st);
        auto target = link ? it->status(e2) : st;
        std::string name = valid_utf8(it->path().filename().string());
        entries.emplace_back(name, Json{{"name", name},
                                        {"isDirectory", std::filesystem::is_directory(target)},
                                        {"isFile", std::filesystem::is_regular_file(target)},
                                        {"isSymlink", link}});
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& e : entries) out.push_back(std::move(e.second));
    call.resolve(out);
}

void cmd_remove(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path", Follow::NotLast));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return call.reject(sys_error("failed to remove", *path, errno));
    if (S_ISDIR(st.st_mode) && *recursive) {
        // remove_all does not follow links: a link inside goes, not what it points at.
        std::error_code ec;
        std::filesystem::remove_all(*path, ec);
        if (ec) return call.reject("failed to remove \"" + *path + "\": " + ec.message());
    } else if ((S_ISDIR(st.st_mode) ? ::rmdir(path->c_str()) : ::unlink(path->c_str())) != 0) {
        return call.reject(sys_error("failed to remove", *path, errno));
    }
    call.resolve(nullptr);
}

void cmd_rename(const Ctx&, CommandCall& call) {
    ORV_TRY(from, scoped_path(call, "oldPath", Follow::NotLast));
    ORV_TRY(to, scoped_path(call, "newPath", Follow::NotLast));
    if (std::rename(from->c_str(), to->c_str()) != 0)
        return call.reject("failed to rename \"" + *from + "\" to \"" + *to + "\": " + std::strerror(errno));
    call.resolve(nullptr);
}

void cmd_stat(const Ctx&, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return call.reject(sys_error("failed to read the status of", *path, errno));
    call.resolve(Json{{"isFile", S_ISREG(st.st_mode)},
                      {"isDirectory", S_ISDIR(st.st_mode)},
                      {"size", static_cast<std::uint64_t>(st.st_size)},
                      {"mtime", ms(st.st_mtim)},
                      {"atime", ms(st.st_atim)},
                      {"ctime", ms(st.st_ctim)},
                      {"mode", static_cast<std::uint32_t>(st.st_mode)},
                      {"uid", static_cast<std::uint32_t>(st.st_uid)},
                      {"gid", static_cast<std::uint32_t>(st.st_gid)},
                      {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
                      {"readonly", (st.st_mode & 0222) == 0}});
}

void cmd_watch(const Ctx& ctx, CommandCall& call) {
    ORV_TRY(path, scoped_path(call, "path"));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    ORV_TRY(w, Watcher::create(*path, *recursive, call.app().core(), call.window_label()));
    ResourceId rid = ctx.table->add(*w);
    (*w)->start(rid);
    call.resolve(rid);
}

#undef ORV_TRY

const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"copy_file", cmd_copy_file},
        {"create", cmd_create},
        {"exists", cmd_exists},
        {"ftruncate", cmd_ftruncate},
        {"mkdir", cmd_mkdir},
        {"read_dir", cmd_read_dir},
        {"read_file", cmd_read_file},
        {"read_text_file", cmd_read_text_file},
        {"read_text_file_lines", cmd_read_text_file_lines},
        {"read_text_file_lines_next", cmd_read_text_file_lines_next},
        {"remove", cmd_remove},
        {"rename", cmd_rename},
        {"stat", cmd_stat},
        {"truncate", cmd_truncate},
        {"watch", cmd_watch},
        {"write", cmd_write},
        {"write_file", cmd_write_file},
        {"write_text_file", cmd_write_text_file},
    };
    return table;
}

Task<void> run_command(Handler h, Ctx ctx, CommandCall call) {
    try {
        h(ctx, call);
    } catch (const std::exception& e) {
        call.reject("Command " + call.name() + " failed: " + e.what());
    }
    co_return;
}

class FsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }
    std::vector<std::string> commands() const override {
        std::vector<std::string> out;
        for (const auto& [n, h] : handlers()) out.push_back(n);
        return out;
    }
    Expected<void> initialize(const AppHandle& app) override {
        auto t = resource_table(app);
        if (!t) return Error{"the file-system plugin needs the \"resources\" plugin"};
        ctx_.table = *t;
        return {};
    }
    bool handle(std::string_view command, CommandCall call) override {
        auto it = handlers().find(command);
        if (it == handlers().end()) return false;
        // File work of any size: never on the delivering thread.
        AppHandle app = call.app();
        app.spawn(run_command(it->second, ctx_, std::move(call)));
        return true;
    }

private:
    Ctx ctx_;
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }

}  // namespace shell::plugins
