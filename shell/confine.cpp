// Confinement beneath trusted folders: the walk that turns a page-given path into descriptors,
// the calls that act through them, and the path-scope match. See confine.h and the README
// ("Confinement of page-given paths").
#include "shell/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <random>

namespace shell::confine {

namespace {

// glibc 2.36 has no wrapper for openat2 (Linux 5.6): the raw system call, until the C library
// offers one. Without it in the kernel (ENOSYS) nothing is opened at all: see Walker.
int openat2_beneath(int dir, const char* path, int flags, mode_t mode) {
    // Zero-initialised so every field left unset is zero; the kernel rejects a nonzero mode unless
    // O_CREAT (or O_TMPFILE) is given, hence the conditional below.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    if ((flags & O_CREAT) != 0) how.mode = mode;
    // RESOLVE_BENEATH refuses any resolution that leaves `dir`, whether through ".." or an
    // absolute path, and RESOLVE_NO_SYMLINKS refuses every link on the way. With O_PATH and
    // O_NOFOLLOW, a final link is returned as the link itself.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // Returns -1 with errno set on failure; ENOSYS means the kernel lacks the call.
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

constexpr int kMaxLinks = 40;  // as the kernel's own walk
static_assert(kMaxFolderDepth == PATH_MAX / 2, "one-letter names and their separators");

// Keeps empty pieces: "/a//b/" gives "", "a", "", "b", "". Because the loop also runs when start
// equals the size, a trailing slash yields a final empty piece.
std::vector<std::string> split(std::string_view p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t slash = p.find('/', start);
        out.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Drops empty and "." pieces but keeps "..", so callers must check for it; "/home/./u/" gives
// {"home", "u"}.
std::vector<std::string> parts_of(std::string_view p) {
    std::vector<std::string> out;
    for (auto& s : split(p))
        if (!s.empty() && s != ".") out.push_back(std::move(s));
    return out;
}

// Joins the first n parts with '/' and no leading slash; n = 0 gives "".
std::string join(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// {} gives "/", and {"a", "b"} gives "/a/b".
std::string absolute(const std::vector<std::string>& parts) {
    std::string out = "/";
    out += join(parts, parts.size());
    return out;
}

// Whether `prefix`, then `rel`, then `last` are exactly `parts`.
bool spells(const std::vector<std::string>& parts, const std::vector<std::string>& prefix,
            const std::vector<std::string>& rel, const std::string& last) {
    // Example: parts {a, b, c}, prefix {a}, rel {b} and last "c" give true; any length mismatch
    // gives false before any element is compared.
    return parts.size() == prefix.size() + rel.size() + 1 && std::equal(prefix.begin(), prefix.end(), parts.begin()) &&
           std::equal(rel.begin(), rel.end(), parts.begin() + static_cast<std::ptrdiff_t>(prefix.size())) &&
           parts.back() == last;
}

// Callers report through errno, as system calls do; the returned Fd is invalid.
Fd failed(int err) {
    errno = err;
    return Fd();
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

// --- descriptors ------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
    // The self-check keeps `a = std::move(a)` from closing the descriptor it is about to keep.
    if (this != &o) reset(o.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        // Closing must not overwrite an errno set just before, e.g. by failed(), when a local Fd
        // is destroyed on the way out.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

// An invalid descriptor yields an invalid Fd with errno EBADF; the copy stays close-on-exec.
Fd Fd::dup() const { return Fd(fd_ < 0 ? fail(EBADF) : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

// --- roots ------------------------------------------------------------------------------------

Roots::Roots(const std::vector<std::string>& folders) {
    for (const auto& f : folders) {
        // Empty, relative and NUL-holding folders are skipped, as are, below, "/" itself (no
        // parts), any with "..", and duplicates of a normalised name. "/home/u//data/" becomes the
        // name "/home/u/data".
        if (f.empty() || f.front() != '/' || f.find('\0') != std::string::npos) continue;
        Root r;
        r.parts = parts_of(f);
        if (r.parts.empty() || std::find(r.parts.begin(), r.parts.end(), "..") != r.parts.end()) continue;
        r.name = absolute(r.parts);
        if (std::any_of(roots_.begin(), roots_.end(), [&](const Root& o) { return o.name == r.name; })) continue;
        // realpath succeeds only for an existing folder; `real` lets the walk recognise the root
        // where it really lies, even when it is reached through a link named outside every root.
        if (char* real = ::realpath(r.name.c_str(), nullptr)) {
            r.real = parts_of(real);
            std::free(real);
        }
        roots_.push_back(std::move(r));
    }
}

Roots Roots::of(const Paths& p) { return Roots({p.config, p.data, p.local_data, p.cache, p.log, p.documents()}); }

#ifdef ORV_CONFINE_SEAMS
Seams& seams() {
    static Seams s;
    return s;
}
#endif

// kNotRegularFile is this module's own code, which strerror does not know.
std::string describe(int err) { return err == kNotRegularFile ? "it is not a regular file" : std::strerror(err); }

// --- the walk ---------------------------------------------------------------------------------

// Outside every root the path is taken as text (those folders are not the page's to change);
// once it names a root, the root is opened and each further component is opened beneath the
// current folder without following anything. A link is read through its own descriptor and
// its target walked in turn: relative from where it lies, absolute from "/" (back to text
// until it names a root again), so it is followed only while it stays beneath a root.
class Walker {
public:
    Walker(std::string_view path, const Roots& roots, Follow follow)
        : given_(path), roots_(roots.list()), follow_(follow) {
        // The given path is held as a view, so it must outlive the walker; resolve keeps the
        // walker temporary.
        for (auto& c : split(path)) todo_.push_back(std::move(c));
    }

    Outcome<Place, Refusal> run() {
        while (!todo_.empty()) {
            std::string c = std::move(todo_.front());
            todo_.pop_front();
            if (c.empty() || c == ".") continue;
            auto r = root_ < 0 ? step_outside(std::move(c)) : step_beneath(std::move(c));
            // The first refusal ends the walk.
            if (!r) return r.error();
#ifdef ORV_CONFINE_SEAMS
            if (root_ >= 0 && seams().after_step) seams().after_step(join(rel_, rel_.size()));
#endif
        }
        // Never reaching a root is refused with the text path: "/etc/passwd" under roots that do
        // not include /etc gives Outside with "/etc/passwd".
        if (root_ < 0) return Refusal{Refusal::Kind::Outside, "", absolute(above_)};
        return place();
    }

private:
    using Step = Outcome<void, Refusal>;

    Refusal invalid(const std::string& why) const {
        return Refusal{Refusal::Kind::Invalid, "invalid path \"" + std::string(given_) + "\": " + why, ""};
    }
    Refusal system(int err) const {
        if (err == ENOSYS)
            return Refusal{Refusal::Kind::System,
                           "cannot open \"" + std::string(given_) +
                               "\" safely: this kernel has no openat2 (Linux 5.6 or later is needed)",
                           ""};
        return Refusal{Refusal::Kind::System, "failed to resolve \"" + std::string(given_) + "\": " + std::strerror(err),
                       ""};
    }

    // Whether `c` is the last real component; with Follow::NotLast, that last component is kept as
    // a name, so a link there is not followed.
    bool only_dots_left() const {
        return std::all_of(todo_.begin(), todo_.end(), [](const std::string& c) { return c.empty() || c == "."; });
    }

    Step step_outside(std::string c) {
        // As in the kernel, ".." at "/" stays at "/". Nothing outside a root is opened; these
        // steps only edit text.
        if (c == "..") {
            if (!above_.empty()) above_.pop_back();
            return {};
        }
        above_.push_back(std::move(c));
        enter_named();
        return {};
    }

    // Enters the root that above_ names, by its name or by where it lies, if one does.
    void enter_named() {
        // The first root that matches wins, matched either by its normalised name or by its
        // realpath.
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            if (above_ == roots_[i].parts || (!roots_[i].real.empty() && above_ == roots_[i].real)) {
                enter(static_cast<int>(i));
                return;
            }
        }
    }

    // Another root that the next component beneath this one is: by its name, or by where it
    // lies once every folder on the way was opened (they are no links); -1 if none.
    int nested_root(const std::string& c) const {
        const Roots::Root& here = roots_[static_cast<std::size_t>(root_)];
        // The real spelling may be used only when every component in rel_ was opened; a folder
        // that was opened is no link, so rel_ then lies beneath here.real. Example: roots "/d" and
        // "/d/x"; walking "/d/x", at c = "x" the name check matches, and the walk goes on beneath
        // "/d/x".
        const bool walked = root_fd_ && opened_ == rel_.size() && !here.real.empty();
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            const Roots::Root& r = roots_[i];
            if (static_cast<int>(i) == root_) continue;
            if (spells(r.parts, here.parts, rel_, c) || (walked && !r.real.empty() && spells(r.real, here.real, rel_, c)))
                return static_cast<int>(i);
        }
        return -1;
    }

    void enter(int i) {
        root_ = i;
        rel_.clear();
        opened_ = 0;
        stop_ = 0;
        parent_.reset();
        // A root is opened by its name, since everything above it is trusted text. On failure the
        // errno is kept in stop_, and the walk goes on as text so that place() can report a
        // missing root.
        root_fd_.reset(::open(roots_[static_cast<std::size_t>(i)].name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd_) {
            stop_ = errno;
            cur_.reset();
        } else {
            // A copy is taken so that root_fd_ stays available to reopen().
            cur_ = root_fd_.dup();
        }
    }

    // Back to text mode: every descriptor is dropped, and above_ becomes the position from "/".
    void leave(std::vector<std::string> above) {
        above_ = std::move(above);
        root_ = -1;
        root_fd_.reset();
        cur_.reset();
        parent_.reset();
        rel_.clear();
        opened_ = 0;
    }

    // rel_[0, n) again from the root: they were folders a moment ago and none was a link.
    Fd reopen(std::size_t n) const {
        // n = 0 is the root itself.
        const std::string p = n == 0 ? std::string(".") : join(rel_, n);
        return Fd(openat2_beneath(root_fd_.get(), p.c_str(), O_PATH | O_DIRECTORY, 0));
    }

    Step step_beneath(std::string c) {
        if (c == "..") {
            if (rel_.empty()) {
                // Roots always have at least one part, so pop_back is well defined.
                auto up = roots_[static_cast<std::size_t>(root_)].parts;
                up.pop_back();
                leave(std::move(up));
                enter_named();  // the documents folder's ".." is the cache folder
                return {};
            }
            rel_.pop_back();
            // If the dropped component had been opened, cur_ must go back one level. The holder of
            // the new cur_ is unknown, so parent_ is cleared and the folder is reopened from the
            // root. A dropped component that was never opened leaves cur_ as it is.
            if (opened_ > rel_.size()) {
                opened_ = rel_.size();
                parent_.reset();
                cur_ = reopen(opened_);
                if (!cur_) return system(errno);
            }
            // The component that could not be opened is gone, so its error is gone too.
            if (rel_.size() == opened_) stop_ = 0;
            return {};
        }
        // A root inside this one goes on from that root, opened by its name.
        if (const int nested = nested_root(c); nested >= 0) {
            enter(nested);
            return {};
        }
        // Nothing beneath a missing part exists: the rest is kept as written.
        if (rel_.size() > opened_ || !root_fd_ || (follow_ == Follow::NotLast && only_dots_left())) {
            rel_.push_back(std::move(c));
            return {};
        }
        // O_PATH with O_NOFOLLOW hands back a link as itself, so the fstat below can tell links
        // from folders.
        Fd fd(openat2_beneath(cur_.get(), c.c_str(), O_PATH | O_NOFOLLOW, 0));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            // ENOSYS ends the walk. Other errors (ENOENT, EACCES, refused links beneath) are kept
            // in stop_, and the component is held as an unopened name; later components then take
            // the branch above.
            if (errno == ENOSYS) return system(errno);
            stop_ = errno;
            rel_.push_back(std::move(c));
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            // links_ counts across the whole walk, not per component.
            if (++links_ > kMaxLinks) return invalid("too many levels of symbolic links");
            std::string target(PATH_MAX, '\0');
            // An empty path makes readlinkat read the link that `fd` refers to. The result is not
            // NUL-terminated, and n is its length.
            const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (n < 0) {
                stop_ = errno;
                rel_.push_back(std::move(c));
                return {};
            }
            target.resize(static_cast<std::size_t>(n));
            auto parts = split(target);
            // `c` was not pushed, so a relative target is walked from the folder holding the link:
            // "l" -> "../x" in /r/a queues "..", "x" and lands on /r/x.
            todo_.insert(todo_.begin(), parts.begin(), parts.end());
            // An absolute target restarts from "/" as text, and it counts again only once it names
            // a root.
            if (!target.empty() && target.front() == '/') leave({});
            return {};
        }
        rel_.push_back(std::move(c));
        opened_ = rel_.size();
        parent_ = std::move(cur_);
        cur_ = std::move(fd);
        return {};
    }

    Outcome<Place, Refusal> place() {
        const Roots::Root& root = roots_[static_cast<std::size_t>(root_)];
        Place p;
        p.root_ = root.name;
        p.path_ = rel_.empty() ? root.name : root.name + "/" + join(rel_, rel_.size());
        if (rel_.empty()) {
            // The root itself, named in the folder that holds it (by name: above the roots
            // nothing is the page's).
            p.root_itself_ = true;
            // With Follow::All and a known real location, the root is named where it lies.
            // Example: root "/home/u/data" with real {srv, data} gives name_ "data" in "/srv".
            // Roots always have parts, so back() and size() - 1 are valid.
            const auto& parts = follow_ == Follow::All && !root.real.empty() ? root.real : root.parts;
            p.name_ = parts.back();
            const std::string holder = "/" + join(parts, parts.size() - 1);
            p.dir_.reset(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!p.dir_) p.error_ = errno;
            return p;
        }
        const std::size_t n = rel_.size();
        p.name_ = rel_.back();
        // The root itself is missing: every component but the last must be made, and
        // create_parents makes the root by name first.
        if (!root_fd_) {
            p.root_missing_ = true;
            p.error_ = stop_;
            p.missing_.assign(rel_.begin(), rel_.end() - 1);
        } else if (opened_ == n) {
            // parent_ can be cleared by ".." or enter(); in that case the holder is reopened from
            // the root.
            p.dir_ = parent_ ? std::move(parent_) : reopen(n - 1);
            if (!p.dir_) return system(errno);
        } else {
            // The last component was not opened; cur_ is the deepest folder that exists. Example:
            // rel_ {a, b, c} with opened_ = 1 gives dir_ a, missing_ {b} and name_ c. If only the
            // last component is missing, missing_ stays empty.
            p.dir_ = std::move(cur_);
            if (opened_ + 1 < n) {
                p.missing_.assign(rel_.begin() + static_cast<std::ptrdiff_t>(opened_), rel_.end() - 1);
                p.error_ = stop_;
            }
        }
        return p;
    }

    std::string_view given_;
    const std::vector<Roots::Root>& roots_;
    Follow follow_;
    std::deque<std::string> todo_;
    std::vector<std::string> above_;  // outside every root: the components from "/"
    int root_ = -1;                   // the root beneath which the walk is, or -1
    Fd root_fd_;                      // invalid when the root does not exist
    std::vector<std::string> rel_;    // the components beneath the root
    std::size_t opened_ = 0;          // rel_[0, opened_) exist; cur_ is the last of them
    Fd cur_;
    Fd parent_;                       // the folder holding cur_, while known
    int stop_ = 0;                    // why rel_[opened_] could not be opened
    int links_ = 0;
};

Outcome<Place, Refusal> resolve(std::string_view path, const Roots& roots, Follow follow) {
    if (path.find('\0') != std::string_view::npos)
        return Refusal{Refusal::Kind::Invalid, "invalid path: it holds a NUL character", ""};
    if (path.empty() || path.front() != '/')
        return Refusal{Refusal::Kind::Invalid, "invalid path \"" + std::string(path) + "\": the path must be absolute", ""};
    if (path.size() >= PATH_MAX)
        return Refusal{Refusal::Kind::Invalid, "invalid path: it is longer than " + std::to_string(PATH_MAX - 1) + " bytes",
                       ""};
    return Walker(path, roots, follow).run();
}

// --- acting on a place ------------------------------------------------------------------------

Fd Place::open(int flags, mode_t mode) const {
    // The root is named in the folder above it, which is not the page's, so any writing open is
    // refused.
    if (root_itself_ && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return failed(EBUSY);
    if (!parent_exists()) return failed(error_ != 0 ? error_ : ENOENT);
    const bool path_only = (flags & O_PATH) != 0;
    const bool keep_nonblock = (flags & O_NONBLOCK) != 0;
    // O_NONBLOCK keeps the open of a fifo or device from blocking, and it is cleared again below
    // unless the caller asked for it. O_NOFOLLOW makes a final link fail, except with O_PATH,
    // where it is returned as the link and refused with ELOOP.
    Fd fd(openat2_beneath(dir_.get(), name_.c_str(), flags | O_NOFOLLOW | (path_only ? 0 : O_NONBLOCK), mode));
    if (!fd) return fd;
    if (path_only) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(errno);
        if (S_ISLNK(st.st_mode)) return failed(ELOOP);
    } else if (!keep_nonblock) {
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return failed(errno);
    }
    return fd;
}

Fd Place::open_file(int flags, mode_t mode) const {
    // O_NOCTTY keeps a terminal from becoming the controlling one. The non-blocking open lets the
    // type check below run before any blocking read or write.
    Fd fd = open((flags & ~O_PATH) | O_NONBLOCK | O_NOCTTY, mode);
    struct stat st {};
    if (!fd) {
        // A fifo that nobody reads refuses a writer's open (ENXIO): say what it is.
        if (errno == ENXIO && stat(st) == 0 && !S_ISREG(st.st_mode)) return failed(kNotRegularFile);
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(kNotRegularFile);
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return failed(errno);
    }
    return fd;
}

int Place::stat(struct stat& st) const {
    if (!parent_exists()) return fail(error_ != 0 ? error_ : ENOENT);
    // AT_SYMLINK_NOFOLLOW describes a link as itself.
    return ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int Place::make_folder(mode_t mode) const {
    if (!parent_exists()) return fail(error_ != 0 ? error_ : ENOENT);
    return ::mkdirat(dir_.get(), name_.c_str(), mode);
}

int Place::create_parents(mode_t mode) {
    // Parents that already exist make this a no-op returning 0.
    if (parent_exists()) return 0;
    Fd d;
    if (root_itself_ || root_missing_) {
        // Only the root and the folders above it are made by name: they are not the page's.
        std::string folder = root_;
        // Example: for root "/home/u/data", the root itself needs "/home/u", which is made as
        // "/home", then "/home/u"; EEXIST counts as success.
        if (root_itself_) folder = folder.substr(0, folder.rfind('/'));
        if (folder.empty()) folder = "/";
        std::string made;
        for (const auto& part : parts_of(folder)) {
            made += "/" + part;
            if (::mkdir(made.c_str(), mode) != 0 && errno != EEXIST) return -1;
        }
        d.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!d) return -1;
        if (root_itself_) {
            dir_ = std::move(d);
            return 0;
        }
    } else {
        if (!dir_) return fail(error_ != 0 ? error_ : ENOENT);
        d = dir_.dup();
        if (!d) return -1;
    }
    // Below the root, each folder is made and then opened beneath the previous one without
    // following, so a link put in the name's place makes the open fail rather than redirect.
    for (const auto& m : missing_) {
        if (::mkdirat(d.get(), m.c_str(), mode) != 0 && errno != EEXIST) return -1;
        d = Fd(openat2_beneath(d.get(), m.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0));
        if (!d) return -1;
    }
    // The place now has its holder, so later calls act through dir_.
    dir_ = std::move(d);
    missing_.clear();
    root_missing_ = false;
    error_ = 0;
    return 0;
}

int Place::remove(bool folder) const {
    if (root_itself_) return fail(EBUSY);
    if (!parent_exists()) return fail(error_ != 0 ? error_ : ENOENT);
    // AT_REMOVEDIR removes only an empty folder.
    return ::unlinkat(dir_.get(), name_.c_str(), folder ? AT_REMOVEDIR : 0);
}

namespace {

// Empties the open folder `dir`: entries are looked at without following, sub-folders opened
// beneath it, links unlinked as links.
int empty_folder(int dir, int depth) {
    // Deeper trees fail with ENAMETOOLONG rather than recursing without bound.
    if (depth > kMaxFolderDepth) return fail(ENAMETOOLONG);
    std::vector<Entry> entries;
    if (int err = list_folder(dir, entries)) return fail(err);
    for (const auto& e : entries) {
        const bool folder = S_ISDIR(e.st.st_mode);
        if (folder) {
            // The entry was a folder when it was listed; if a link has taken its place since, the
            // open beneath refuses it.
            Fd sub = open_beneath(dir, e.name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
            if (!sub || empty_folder(sub.get(), depth + 1) != 0) return -1;
        }
        // ENOENT is accepted because an entry may vanish between listing and removal. The first
        // other error stops the walk, leaving the rest in place.
        if (::unlinkat(dir, e.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return -1;
    }
    return 0;
}

}  // namespace

int Place::remove_tree() const {
    if (root_itself_) return fail(EBUSY);
    // open() adds O_NOFOLLOW, so a link at the name fails here instead of having its target
    // emptied.
    Fd self = open(O_PATH | O_DIRECTORY);
    if (!self || empty_folder(self.get(), 0) != 0) return -1;
    return remove(true);
}

Place Place::beside(std::string_view name) const {
    Place p;
    if (root_itself_) {  // the folder holding a root is no place to write in
        p.error_ = EBUSY;
        return p;
    }
    p.root_ = root_;
    p.name_ = std::string(name);
    const auto slash = path_.rfind('/');
    // A sibling in the same folder: "/r/a/f" beside "g" gives "/r/a/g", sharing the holder, the
    // missing folders and any error.
    p.path_ = path_.substr(0, slash == std::string::npos ? 0 : slash) + "/" + p.name_;
    p.dir_ = dir_.dup();
    p.missing_ = missing_;
    // A failed dup of a valid holder is reported through its errno.
    p.error_ = dir_ && !p.dir_ ? errno : error_;
    p.root_missing_ = root_missing_;
    return p;
}

Fd Place::create_temporary(std::string_view tag, std::string& temp_name, mode_t mode) const {
    if (root_itself_) return failed(EBUSY);
    if (!parent_exists()) return failed(error_ != 0 ? error_ : ENOENT);
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Each thread keeps its own generator, so none is shared.
    thread_local std::mt19937 rng{std::random_device{}()};
    // Minus 2 excludes the array's terminating NUL: indices 0 to 61 cover the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + name_ + "." + std::string(tag) + "-";
        for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
        // O_EXCL never reuses an existing entry, so only a clash (EEXIST) is retried; any other
        // error is returned at once.
        Fd fd(openat2_beneath(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
        if (fd) {
            temp_name = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return fd;
    }
    return failed(EEXIST);
}

int Place::replace_with(const std::string& temp_name) const {
    if (root_itself_) return fail(EBUSY);
    if (!parent_exists()) return fail(error_ != 0 ? error_ : ENOENT);
    // A rename within one folder replaces the name in one step; success is judged by the rename
    // alone.
    if (::renameat(dir_.get(), temp_name.c_str(), dir_.get(), name_.c_str()) != 0) return -1;
    // The rename itself must reach the disk too.
    Fd folder(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());
    return 0;
}

void Place::discard(const std::string& temp_name) const {
    // Best effort: the result of unlinkat is not checked.
    if (dir_) (void)::unlinkat(dir_.get(), temp_name.c_str(), 0);
}

int rename(const Place& from, const Place& to) {
    // A root is trusted by its name: it stays where its name says, and nothing takes its place
    // (a link could become one).
    if (from.root_itself_ || to.root_itself_) return fail(EBUSY);
    if (!from.parent_exists()) return fail(from.error_ != 0 ? from.error_ : ENOENT);
    if (!to.parent_exists()) return fail(to.error_ != 0 ? to.error_ : ENOENT);
    // Both holders are descriptors, so neither path is resolved again by name.
    return ::renameat(from.dir_.get(), from.name_.c_str(), to.dir_.get(), to.name_.c_str());
}

Fd open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
#ifdef ORV_CONFINE_SEAMS
    // In builds with seams, a hook sees the relative path before it is opened.
    if (seams().before_open_beneath) seams().before_open_beneath(relative);
#endif
    return Fd(openat2_beneath(dir, relative.c_str(), flags, mode));
}

int list_folder(int dir, std::vector<Entry>& out) {
    // A fresh descriptor is opened because fdopendir takes ownership of it; it is released only
    // once fdopendir has succeeded, so closedir closes it exactly once.
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return errno;
    DIR* d = ::fdopendir(listing.get());
    if (d == nullptr) return errno;
    listing.release();
    int err = 0;
    for (;;) {
        // Clearing errno before each readdir tells the end of the listing (errno 0) from an error.
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        Entry entry{e->d_name, {}};
        if (entry.name == "." || entry.name == "..") continue;
        // fstatat does not follow, so a link is listed as a link.
        if (::fstatat(dir, entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return err;
}

int read_at_most(int fd, std::size_t max, std::string& out) {
    char buf[65536];
    while (out.size() <= max) {
        // At most max + 1 bytes are kept, so callers can tell "more than max" from "exactly max":
        // with max = 10, reading stops at 11. Bytes already in `out` count toward the limit.
        const std::size_t want = std::min(sizeof buf, max + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

int read_whole(int fd, std::size_t max, std::string& out) {
    struct stat st {};
    // The size check rejects large files early; the read is still capped, because the size can
    // change, and special files report none.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(max)) return EFBIG;
    if (int err = read_at_most(fd, max, out)) return err;
    return out.size() > max ? EFBIG : 0;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Partial writes are continued from where they stopped, and EINTR is retried.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// --- path scopes ------------------------------------------------------------------------------

namespace {

bool segments_match(const std::vector<std::string>& pat, std::size_t i, const std::vector<std::string>& seg,
                    std::size_t j) {
    if (i == pat.size()) return j == seg.size();
    if (pat[i] == "**") {
        for (std::size_t k = j; k <= seg.size(); ++k)
            if (segments_match(pat, i + 1, seg, k)) return true;
        return false;
    }
    if (j == seg.size()) return false;
    // Any other pattern segment matches exactly one path segment through glob_match.
    return glob_match(pat[i], seg[j]) && segments_match(pat, i + 1, seg, j + 1);
}

std::vector<std::string> nonempty_segments(std::string_view p) {
    std::vector<std::string> out;
    // Unlike parts_of, "." and ".." are kept, so the match is purely textual; check() applies it
    // only to resolved paths.
    for (auto& s : split(p))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

std::string refusal(std::string_view given, const std::string& resolved) {
    std::string s = "forbidden path: \"";
    s.append(given).append("\" is outside the folders this command may use");
    if (resolved != given) s.append(" (it resolves to \"").append(resolved).append("\")");
    return s;
}

}  // namespace

bool matches(std::string_view pattern, std::string_view path) {
    // Repeated and trailing slashes are ignored, so "/a//b/" and "/a/b" match alike.
    return segments_match(nonempty_segments(pattern), 0, nonempty_segments(path), 0);
}

Expected<Place> check(std::string_view path, const CallScopes& scopes, const Roots& roots, Follow follow) {
    auto place = resolve(path, roots, follow);
    if (!place) {
        // Outside every root, the refusal is worded as a forbidden path, showing where the path
        // resolved.
        if (place.error().kind == Refusal::Kind::Outside) return Error{refusal(path, place.error().resolved)};
        return Error{place.error().text};
    }
    std::vector<const ScopeLists*> lists;
    for (const auto& l : scopes.command) lists.push_back(&l);
    // The global lists apply in addition to the command's own lists.
    if (scopes.global) lists.push_back(&*scopes.global);
    auto any = [&](auto member) {
        for (const ScopeLists* l : lists)
            for (const ScopeEntry& e : l->*member)
                if (e.key == "path" && matches(e.pattern, place->path())) return true;
        return false;
    };
    // A deny in any list wins, and at least one allow is required.
    if (any(&ScopeLists::deny) || !any(&ScopeLists::allow)) return Error{refusal(path, place->path())};
    return std::move(*place);
}

}  // namespace shell::confine
