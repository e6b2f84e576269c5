/*
 * Implements the "fs" plugin, which page script uses to read, write, list, remove, rename, inspect
 * and watch files. Each command is looked up in a fixed table of names and handlers and run as a
 * spawned task, so no file work happens on the thread that delivers calls; a handler that throws
 * becomes a rejection. Every path argument is first checked by confine against the call's scopes
 * and the application's roots, and later opens go through the resulting Place. Writable files,
 * line readers and watchers live in the resources plugin's table and are then addressed by
 * resource id. Binary data crosses the reply as Base64.
 */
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
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <glib.h>

#include "shell/app.h"
#include "shell/confine.h"
#include "shell/core.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

// --- Base64 ---------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    // g_base64_encode returns a newly allocated, NUL-terminated string, which is copied out and
    // then freed.
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(s);
    g_free(s);
    return out;
}

// Validates before decoding: the length must be a multiple of 4, at most two trailing "=" count as
// padding, and every other character must be a letter, digit, "+" or "/". For example "QQ=="
// counts two pads and checks only offsets 0 and 1. "Q=Q=" counts one pad and fails at offset 1,
// because a "=" inside the text is not in the alphabet. Empty text decodes to an empty string
// without calling GLib.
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
    // The copy gives GLib the NUL-terminated string it reads up to, which a string_view does not
    // promise.
    std::string copy(text);
    gsize n = 0;
    guchar* raw = g_base64_decode(copy.c_str(), &n);
    std::string out(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    return out;
}

namespace {

using confine::Follow;

// Builds messages of the form: what, the quoted path, a colon, then confine's description of the
// error number.
std::string sys_error(std::string_view what, std::string_view path, int err) {
    std::string s(what);
    s.append(" \"").append(path).append("\": ").append(confine::describe(err));
    return s;
}

// An optional key: absent or null gives the default.
template <typename T>
Expected<T> opt_arg(const CommandCall& call, std::string_view key, T fallback) {
    // Arguments that are not an object, lack the key or hold null all give the fallback. Any other
    // value must convert to T, or the conversion error is returned.
    const Json& a = call.args();
    if (!a.is_object()) return fallback;
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return fallback;
    return call.arg<T>(key);
}

std::string valid_utf8(const std::string& s) {
    // Valid text is returned unchanged; otherwise GLib replaces each invalid sequence, so replies
    // carry well-formed UTF-8.
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(v);
    g_free(v);
    return out;
}

std::string too_big_text() {
    return "it is larger than " + std::to_string(kMaxReadBytes) + " bytes (100 MiB), the most one reply carries";
}

// Nanoseconds are cut to whole milliseconds before they are added, so tv_sec 2 with tv_nsec
// 1999999 gives 2001.0.
double ms(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000); }

// --- resources ------------------------------------------------------------------------------

class FileHandle final : public Resource {
public:
    // A file opened by "create" and kept in the resource table. The mutex orders writes and
    // truncation against close, and every operation after close fails with "the file is closed".
    FileHandle(confine::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    ~FileHandle() override { close(); }
    void close() override {
        std::lock_guard l(mu_);
        fd_.reset();
    }
    Expected<std::size_t> write(std::string_view data) {
        std::lock_guard l(mu_);
        if (!fd_) return Error{"the file is closed"};
        // write_all returns 0 once every byte is written and an error number otherwise, so on
        // success the full length is reported.
        if (int err = confine::write_all(fd_.get(), data))
            return Error{"failed to write to \"" + path_ + "\": " + std::strerror(err)};
        return data.size();
    }
    Expected<void> truncate(off_t len) {
        std::lock_guard l(mu_);
        if (!fd_) return Error{"the file is closed"};
        if (::ftruncate(fd_.get(), len) != 0) return Error{sys_error("failed to truncate", path_, errno)};
        return {};
    }

private:
    std::mutex mu_;
    confine::Fd fd_;
    std::string path_;
};

class LineReader final : public Resource {
public:
    // Owns the stdio stream made by "read_text_file_lines" and closes it on close or destruction.
    // The mutex serialises next() with close, and next() checks for a null stream, so a closed
    // stream is not read.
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
        // Byte by byte (our lock is the stream's), so a file without line ends is refused at the
        // reply limit instead of being held whole.
        std::string s;
        // any tells an empty line ("\n" alone, giving "") apart from the end of the file, which
        // gives an empty optional. A last line without "\n" is still returned.
        bool any = false;
        // errno is cleared first, so the message built after ferror reflects this read.
        errno = 0;
        for (int c; (c = getc_unlocked(f_)) != EOF;) {
            any = true;
            if (c == '\n') break;
            // The check comes before the push, so a line of exactly kMaxReadBytes bytes followed
            // by "\n" or the end is accepted, while one more byte fails.
            if (s.size() == kMaxReadBytes)
                return Error{"failed to read \"" + path_ + "\": a line is longer than " +
                             std::to_string(kMaxReadBytes) + " bytes (100 MiB), the most one reply carries"};
            s.push_back(static_cast<char>(c));
        }
        if (std::ferror(f_)) return Error{sys_error("failed to read", path_, errno)};
        if (!any) return std::optional<std::string>{};
        // One trailing "\r" is dropped, and the line is then made valid UTF-8.
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return std::optional<std::string>{valid_utf8(s)};
    }

private:
    std::mutex mu_;
    std::FILE* f_;
    std::string path_;
};

// Watches a file or folder with inotify on a thread of its own, sending each change to the
// calling window as the event "fs-watch". What is watched is what was opened: the watched
// folder is held by its descriptor, and sub-folders are opened beneath it, never through a link.
class Watcher final : public Resource {
public:
    // Builds the watcher without starting its thread. It opens the inotify and wake-up descriptors
    // and registers the target under the empty relative path; with `recursive` it adds every
    // sub-folder beneath. The object is made with new because the constructor is private. The
    // caller must then call start with the resource id the watcher was stored under.
    static Expected<std::shared_ptr<Watcher>> create(confine::Fd target, const std::string& path, bool recursive,
                                                     std::weak_ptr<detail::Core> core, std::string window) {
        auto w = std::shared_ptr<Watcher>(new Watcher(std::move(target), path, recursive, std::move(core), std::move(window)));
        w->ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        w->efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->ifd_ < 0 || w->efd_ < 0) return Error{sys_error("failed to watch", path, errno)};
        int wd = w->add_watch(w->base_.get(), kMask);
        if (wd < 0) return Error{sys_error("failed to watch", path, errno)};
        w->dirs_[wd] = "";
        // Sub-folders that cannot be listed, opened or watched are skipped rather than failing the
        // watch.
        if (recursive) w->add_tree(w->base_.get(), "", 0);
        return w;
    }
    ~Watcher() override { close(); }

    // The id is stored before the thread starts, so every "fs-watch" event carries it.
    void start(ResourceId rid) {
        rid_ = rid;
        thread_ = std::thread([this] { run(); });
    }
    // Wakes the thread through the eventfd, waits for it to end, then closes both descriptors.
    // close_mu_ keeps concurrent closes apart. Resetting both descriptors to -1 makes a second
    // call, such as the one from the destructor, skip the write and the closes.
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
    // The events that become "create", "modify" or "remove" reports. inotify also delivers
    // IN_IGNORED without being asked, and handle uses it to forget a watch.
    static constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                           IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

    Watcher(confine::Fd base, std::string path, bool recursive, std::weak_ptr<detail::Core> core, std::string window)
        : base_(std::move(base)), path_(std::move(path)), recursive_(recursive), core_(std::move(core)),
          window_(std::move(window)) {}

    // inotify takes a path, not a descriptor: the descriptor's own /proc entry names exactly
    // what was opened, whatever has been renamed or swapped in since.
    int add_watch(int fd, std::uint32_t mask) const {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        return ::inotify_add_watch(ifd_, self.c_str(), mask);
    }

    // Sub-folders of `dir` (at `rel` beneath the watched folder), opened beneath it: links to
    // folders are not followed.
    void add_tree(int dir, const std::string& rel, int depth) {
        // Recursion stops at confine::kMaxFolderDepth levels below the watched folder, and folders
        // that cannot be listed are skipped.
        if (depth >= confine::kMaxFolderDepth) return;
        std::vector<confine::Entry> entries;
        if (confine::list_folder(dir, entries) != 0) return;
        for (const auto& e : entries) {
            if (!S_ISDIR(e.st.st_mode)) continue;
            // O_PATH gives a handle used only to name the folder for its watch and to open what
            // lies beneath it.
            confine::Fd sub = confine::open_beneath(dir, e.name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
            if (!sub) continue;
            add_folder(sub.get(), rel.empty() ? e.name : rel + "/" + e.name, depth + 1);
        }
    }

    // Records the relative path of the new watch before descending, so events from its sub-folders
    // can be named. A folder that cannot be watched is skipped together with everything under it.
    void add_folder(int fd, const std::string& rel, int depth) {
        int wd = add_watch(fd, kMask | IN_ONLYDIR);
        if (wd < 0) return;
        dirs_[wd] = rel;
        add_tree(fd, rel, depth);
    }

    void run() {
        // Aligned so that each record can be read in place as an inotify_event; one read may
        // return several records.
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            struct pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any activity on the eventfd means close has been requested, so the thread ends even
            // if changes are still queued.
            if (fds[1].revents != 0) return;
            ssize_t n = ::read(ifd_, buf, sizeof buf);
            // The inotify descriptor is non-blocking, so a read that finds nothing goes back to
            // poll.
            if (n <= 0) continue;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                // Each record is the fixed header followed by len bytes of NUL-padded name.
                p += sizeof(struct inotify_event) + ev->len;
                handle(*ev);
            }
        }
    }

    void handle(const struct inotify_event& ev) {
        // Events for a watch descriptor that is not in dirs_, such as one already forgotten, are
        // dropped.
        auto it = dirs_.find(ev.wd);
        if (it == dirs_.end()) return;
        std::string rel = it->second;
        // The entry's name is appended to the folder's relative path: "b.txt" in the folder at "a"
        // gives "a/b.txt". Events on a watched folder itself keep that folder's path.
        if (ev.len > 0 && ev.name[0] != '\0') rel += (rel.empty() ? "" : "/") + std::string(ev.name);
        // IN_IGNORED means the kernel has removed the watch, so its mapping is dropped and no
        // report is sent.
        if (ev.mask & IN_IGNORED) {
            dirs_.erase(it);
            return;
        }
        const char* kind = nullptr;
        // The flags are tested in this order, so an event that carries several flags reports only
        // the first kind that matches.
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            kind = "create";
            if (recursive_ && (ev.mask & IN_ISDIR)) {
                confine::Fd sub = confine::open_beneath(base_.get(), rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
                // The folder is opened beneath the watched folder's descriptor with O_NOFOLLOW, so
                // a link put in its place is not entered. The depth matches what add_tree would
                // give: "a/b" has one slash, so depth 2.
                if (sub) add_folder(sub.get(), rel, static_cast<int>(std::count(rel.begin(), rel.end(), '/')) + 1);
            }
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
            kind = "modify";
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
            kind = "remove";
        }
        if (kind == nullptr) return;
        // Reports join the checked path with the relative part, so an event on the watched target
        // itself reports the checked path unchanged.
        const std::string path = rel.empty() ? path_ : path_ + "/" + rel;
        // Once the core is gone nothing is sent, and the result of the emit is ignored.
        if (auto core = core_.lock())
            (void)AppHandle(core).emit_to(window_, "fs-watch", Json{{"rid", rid_}, {"kind", kind}, {"path", path}});
    }

    confine::Fd base_;  // the watched file or folder
    std::string path_;
    bool recursive_;
    std::weak_ptr<detail::Core> core_;
    std::string window_;
    ResourceId rid_ = 0;
    int ifd_ = -1;
    int efd_ = -1;
    std::map<int, std::string> dirs_;  // wd -> where beneath base_; the watcher thread's once it runs
    std::mutex close_mu_;
    std::thread thread_;
};

// --- commands -------------------------------------------------------------------------------

struct Ctx {
    // State handed to every handler; the table is filled in by initialize from the resources
    // plugin.
    std::shared_ptr<ResourceTable> table;
};

using Handler = void (*)(const Ctx&, CommandCall&);

confine::Roots roots_of(const CommandCall& call) { return confine::Roots::of(call.app().paths()); }

// Reads a path key and checks it against the call's scopes; the error is the rejection text.
Expected<confine::Place> scoped_path(const CommandCall& call, std::string_view key, Follow follow = Follow::All) {
    auto p = call.arg<std::string>(key);
    if (!p) return Error{p.error()};
    // follow sets which links in the path are followed. Remove and rename pass NotLast, so the
    // last part is checked as it stands.
    return confine::check(*p, call.scopes(), roots_of(call), follow);
}

template <typename T>
std::shared_ptr<T> resource_arg(const Ctx& ctx, CommandCall& call) {
    // On a missing rid, or an id for which the table returns nothing, the call is rejected here
    // and nullptr is returned, so handlers only need to return.
    auto rid = call.arg<ResourceId>("rid");
    if (!rid) {
        call.reject(rid.error());
        return nullptr;
    }
    auto r = ctx.table->get<T>(*rid);
    if (!r) call.reject(unknown_resource_text(*rid));
    return r;
}

// Declares var from an Expected and, on failure, rejects the call with its error and returns. It
// needs a CommandCall named call in scope and must be used in a function returning void.
#define ORV_TRY(var, expr)              \
    auto var = (expr);                  \
    if (!var) {                         \
        call.reject(var.error());       \
        return;                         \
    }

// Any stat failure, whether the path is absent or cannot be reached, answers false; only a path
// outside the scopes is rejected.
void cmd_exists(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    struct stat st {};
    call.resolve(place->stat(st) == 0);
}

void cmd_read_file(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    // read_bounded refuses files larger than kMaxReadBytes, and the bytes are sent as Base64.
    auto data = read_bounded(*place);
    if (!data) return call.reject("failed to read file \"" + place->path() + "\": " + data.error());
    call.resolve(base64_encode(*data));
}

void cmd_read_text_file(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    auto data = read_bounded(*place);
    if (!data) return call.reject("failed to read file \"" + place->path() + "\": " + data.error());
    // The same read as read_file, but sent as text with invalid UTF-8 repaired.
    call.resolve(valid_utf8(*data));
}

void cmd_read_text_file_lines(const Ctx& ctx, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    confine::Fd fd = place->open_file(O_RDONLY);
    if (!fd) return call.reject(sys_error("failed to open file", place->path(), errno));
    // fdopen takes over the descriptor only on success. The descriptor is released afterwards, and
    // a failed fdopen still closes it when fd goes out of scope.
    std::FILE* f = ::fdopen(fd.get(), "r");
    if (f == nullptr) return call.reject(sys_error("failed to open file", place->path(), errno));
    fd.release();
    // The reply is the resource id to pass as rid to read_text_file_lines_next.
    call.resolve(ctx.table->add(std::make_shared<LineReader>(f, place->path())));
}

void cmd_read_text_file_lines_next(const Ctx& ctx, CommandCall& call) {
    auto reader = resource_arg<LineReader>(ctx, call);
    if (!reader) return;
    ORV_TRY(line, reader->next());
    // A line is answered as a string, and the end of the file as null.
    call.resolve(*line ? Json(**line) : Json(nullptr));
}

struct WriteFlags {
    bool append = false, create = true, create_new = false;
};

// Reads "append", "create" and "createNew", each taking its default when absent or null; the first
// invalid one becomes the error.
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

void write_path(CommandCall& call, const confine::Place& place, const WriteFlags& f, std::string_view data) {
    // append writes at the end and keeps the content, while otherwise the file is emptied. create
    // or createNew adds O_CREAT, and createNew also adds O_EXCL, so an existing file fails. With
    // both false, a missing file fails to open. The process umask reduces mode 0666.
    int flags = O_WRONLY | (f.append ? O_APPEND : O_TRUNC);
    if (f.create || f.create_new) flags |= O_CREAT;
    if (f.create_new) flags |= O_EXCL;
    confine::Fd fd = place.open_file(flags, 0666);
    if (!fd) return call.reject(sys_error("failed to write file", place.path(), errno));
    if (int err = confine::write_all(fd.get(), data))
        return call.reject(sys_error("failed to write file", place.path(), err));
    call.resolve(nullptr);
}

Expected<std::string> base64_data(const CommandCall& call) {
    // The value must be a string and must decode as strict Base64; either failure becomes the
    // rejection.
    return call.arg_with<std::string>("data", [](const Json& v) -> Expected<std::string> {
        auto s = from_json_value<std::string>(v);
        if (!s) return s;
        return base64_decode(*s);
    });
}

void cmd_write_file(const Ctx&, CommandCall& call) {
    // The arguments are checked in the order path, flags, data, so the first bad one is the one
    // reported.
    ORV_TRY(place, scoped_path(call, "path"));
    ORV_TRY(flags, write_flags(call));
    ORV_TRY(data, base64_data(call));
    write_path(call, *place, *flags, *data);
}

void cmd_write_text_file(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    ORV_TRY(flags, write_flags(call));
    ORV_TRY(data, call.arg<std::string>("data"));
    write_path(call, *place, *flags, *data);
}

void cmd_create(const Ctx& ctx, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    // An existing file is emptied. The handle is opened read-write and stored in the table, and
    // its id is the reply.
    confine::Fd fd = place->open_file(O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!fd) return call.reject(sys_error("failed to create file", place->path(), errno));
    call.resolve(ctx.table->add(std::make_shared<FileHandle>(std::move(fd), place->path())));
}

void cmd_write(const Ctx& ctx, CommandCall& call) {
    auto file = resource_arg<FileHandle>(ctx, call);
    if (!file) return;
    ORV_TRY(data, base64_data(call));
    // Replies with the number of bytes written, which is the whole decoded length.
    ORV_TRY(n, file->write(*data));
    call.resolve(*n);
}

Expected<off_t> length_arg(const CommandCall& call) {
    // "len" defaults to 0, so a missing length empties the file; a negative one is refused.
    auto len = opt_arg<std::int64_t>(call, "len", 0);
    if (!len) return Error{len.error()};
    if (*len < 0) return Error{"invalid length " + std::to_string(*len) + ": it must not be negative"};
    return static_cast<off_t>(*len);
}

void cmd_ftruncate(const Ctx& ctx, CommandCall& call) {
    auto file = resource_arg<FileHandle>(ctx, call);
    if (!file) return;
    ORV_TRY(len, length_arg(call));
    ORV_TRY(r, file->truncate(*len));
    call.resolve(nullptr);
}

void cmd_truncate(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    ORV_TRY(len, length_arg(call));
    // Without O_CREAT, a missing file fails instead of being created.
    confine::Fd fd = place->open_file(O_WRONLY);
    if (!fd || ::ftruncate(fd.get(), *len) != 0) return call.reject(sys_error("failed to truncate", place->path(), errno));
    call.resolve(nullptr);
}

// The bytes of `from` into `to` (both open), in the kernel where it can.
int copy_bytes(int from, int to) {
    // Starts with copy_file_range, which copies inside the kernel, advances both file offsets and
    // moves up to 1 GiB per call; a return of 0 means the end of the input. Only EXDEV, EINVAL,
    // ENOSYS and EOPNOTSUPP switch to read and write, and any other error is returned. The result
    // is 0 on success or an error number.
    bool in_kernel = true;
    char buf[65536];
    for (;;) {
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
            in_kernel = false;  // the file systems cannot: copy by hand from where it stopped
        }
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (int err = confine::write_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}

void cmd_copy_file(const Ctx&, CommandCall& call) {
    ORV_TRY(from, scoped_path(call, "fromPath"));
    ORV_TRY(to, scoped_path(call, "toPath"));
    auto fail = [&](int err) {
        call.reject("failed to copy \"" + from->path() + "\" to \"" + to->path() + "\": " + confine::describe(err));
    };
    confine::Fd in = from->open_file(O_RDONLY);
    struct stat src {};
    // The source's status supplies the permission bits for the target and its identity for the
    // same-file check.
    if (!in || ::fstat(in.get(), &src) != 0) return fail(errno);
    // Not emptied on opening: the target may be the source itself.
    confine::Fd out = to->open_file(O_WRONLY | O_CREAT, src.st_mode & 07777);
    struct stat dst {};
    if (!out || ::fstat(out.get(), &dst) != 0) return fail(errno);
    // When source and target are one file (same device and inode, for example reached through a
    // link), the copy is refused with EEXIST before anything is truncated.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return fail(EEXIST);
    // Truncating now removes the old content of an existing target. fchmod applies the source's
    // bits even when the file already existed or the umask reduced them at creation.
    if (::ftruncate(out.get(), 0) != 0 || ::fchmod(out.get(), src.st_mode & 07777) != 0) return fail(errno);
    if (int err = copy_bytes(in.get(), out.get())) return fail(err);
    call.resolve(nullptr);
}

void cmd_mkdir(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    // With recursive, parents are created first and an already existing folder counts as success.
    // Without it, any existing entry fails.
    if (*recursive) {
        struct stat st {};
        if (place->create_parents() != 0 ||
            (place->make_folder() != 0 && !(errno == EEXIST && place->stat(st) == 0 && S_ISDIR(st.st_mode))))
            return call.reject(sys_error("failed to create folder", place->path(), errno));
    } else if (place->make_folder() != 0) {
        return call.reject(sys_error("failed to create folder", place->path(), errno));
    }
    call.resolve(nullptr);
}

void cmd_read_dir(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    // Opened as an O_PATH folder handle only in order to list it; a path that is not a folder
    // fails here.
    confine::Fd dir = place->open(O_PATH | O_DIRECTORY);
    std::vector<confine::Entry> listing;
    if (!dir) return call.reject(sys_error("failed to read folder", place->path(), errno));
    if (int err = confine::list_folder(dir.get(), listing))
        return call.reject(sys_error("failed to read folder", place->path(), err));
    const confine::Roots roots = roots_of(call);
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& e : listing) {
        const bool link = S_ISLNK(e.st.st_mode);
        struct stat target = e.st;
        if (link) {
            // A link's kind is its target's, found as any path is: one that leads outside
            // (or nowhere) is neither a file nor a folder.
            auto to = confine::resolve(place->path() + "/" + e.name, roots);
            // After the reset, mode 0 makes both isDirectory and isFile false while isSymlink
            // stays true.
            target = {};
            if (!to || to->stat(target) != 0) target.st_mode = 0;
        }
        // Names are made valid UTF-8, and that repaired form is also the sort key.
        std::string name = valid_utf8(e.name);
        entries.emplace_back(name, Json{{"name", name},
                                        {"isDirectory", S_ISDIR(target.st_mode)},
                                        {"isFile", S_ISREG(target.st_mode)},
                                        {"isSymlink", link}});
    }
    // Sorted by the byte order of the names, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& e : entries) out.push_back(std::move(e.second));
    call.resolve(out);
}

void cmd_remove(const Ctx&, CommandCall& call) {
    // NotLast checks the path without following a link at its end.
    ORV_TRY(place, scoped_path(call, "path", Follow::NotLast));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    struct stat st {};
    if (place->stat(st) != 0) return call.reject(sys_error("failed to remove", place->path(), errno));
    const bool folder = S_ISDIR(st.st_mode);
    // A link inside goes as a link, never what it points at.
    if ((folder && *recursive ? place->remove_tree() : place->remove(folder)) != 0)
        return call.reject(sys_error("failed to remove", place->path(), errno));
    call.resolve(nullptr);
}

void cmd_rename(const Ctx&, CommandCall& call) {
    // Both paths are checked without following a final link, so renaming a link acts on the link.
    ORV_TRY(from, scoped_path(call, "oldPath", Follow::NotLast));
    ORV_TRY(to, scoped_path(call, "newPath", Follow::NotLast));
    if (confine::rename(*from, *to) != 0)
        return call.reject("failed to rename \"" + from->path() + "\" to \"" + to->path() + "\": " + std::strerror(errno));
    call.resolve(nullptr);
}

void cmd_stat(const Ctx&, CommandCall& call) {
    ORV_TRY(place, scoped_path(call, "path"));
    struct stat st {};
    if (place->stat(st) != 0) return call.reject(sys_error("failed to read the status of", place->path(), errno));
    // Times are milliseconds since the epoch. readonly means no write bit is set for owner, group
    // or others, not whether this process can write.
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
    ORV_TRY(place, scoped_path(call, "path"));
    ORV_TRY(recursive, opt_arg<bool>(call, "recursive", false));
    confine::Fd target = place->open(O_PATH);
    if (!target) return call.reject(sys_error("failed to watch", place->path(), errno));
    ORV_TRY(w, Watcher::create(std::move(target), place->path(), *recursive, call.app().core(), call.window_label()));
    // The watcher is stored before its thread starts, so the id is known before its first event;
    // the reply is that id.
    ResourceId rid = ctx.table->add(*w);
    (*w)->start(rid);
    call.resolve(rid);
}

#undef ORV_TRY

// std::less<> allows lookup by string_view without building a string, and the sorted keys give
// commands() its order.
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

// Takes the call by value so that it lives in the task's frame. A handler that throws is rejected
// with "Command <name> failed:" followed by the exception text.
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
    // The table is fetched once here; without it the build stops, because the handle-based
    // commands depend on it.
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
        // Each call gets its own task and a copy of ctx_, so handlers share only the table.
        app.spawn(run_command(it->second, ctx_, std::move(call)));
        return true;
    }

private:
    Ctx ctx_;
};

}  // namespace

// Opens the place for reading and reads at most kMaxReadBytes. EFBIG from read_whole becomes the
// size message, and any other error becomes confine's description.
Expected<std::string> read_bounded(const confine::Place& place) {
    confine::Fd f = place.open_file(O_RDONLY);
    if (!f) return Error{confine::describe(errno)};
    std::string out;
    if (int err = confine::read_whole(f.get(), kMaxReadBytes, out))
        return Error{err == EFBIG ? too_big_text() : confine::describe(err)};
    return out;
}

std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }

}  // namespace shell::plugins
