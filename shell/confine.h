#pragma once
// Confinement beneath trusted folders: a page-given path is walked one component at a time
// through descriptors, from a folder opened by its own name (a per-user folder), so that what
// was checked is what is acted on. A link swapped in after the check, or a parent folder
// replaced by a link, cannot lead outside: every later call goes through the descriptors the
// walk opened (openat2 beneath them, *at calls), never through the path text again. Links
// inside are followed by the walk itself, and only while they stay beneath a folder.
//
//     confine::Roots roots = confine::Roots::of(app.paths());
//     auto place = confine::check(path, call.scopes(), roots);       // or confine::resolve
//     if (!place) return call.reject(place.error());
//     confine::Fd f = place->open(O_RDONLY);                         // -1 and errno on failure

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/access.h"
#include "shell/expected.h"
#include "shell/paths.h"

namespace shell::confine {

// An owned descriptor; closing keeps errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // A second descriptor of the same open file (invalid and errno on failure).
    Fd dup() const;

private:
    int fd_ = -1;
};

enum class Follow {
    All,      // every link is followed: the place is what a read or write reaches
    NotLast,  // the last component stays as it is (remove and rename act on a link itself)
};

// The most a whole-file read takes (fs read_file, image from_path, a store's file).
inline constexpr std::size_t kMaxReadBytes = std::size_t{100} << 20;

// The errno of open_file() for what is not a regular file nor a folder (a fifo, a socket, a
// device). No system call gives it; describe() puts it in words.
inline constexpr int kNotRegularFile = 0x10000;
// "it is not a regular file" for kNotRegularFile, else strerror's text.
std::string describe(int err);

// The folders nothing is reached beyond. Each is opened by its name, which is trusted and may
// pass through links (a cache folder that is a link to another disk); beneath it, nothing is.
// One may lie inside another (the documents folder in the cache): a walk that reaches its name,
// or where it lies, goes on from it, opened by its name.
class Roots {
public:
    // Empty, relative and "/" entries are dropped, repeated ones kept once.
    explicit Roots(const std::vector<std::string>& folders);
    // The application's per-user folders: configuration, data, local data, cache, log; and the
    // documents folder in the cache (Paths::documents()), which may be a link as they may.
    static Roots of(const Paths& paths);

    struct Root {
        std::string name;                 // as given: the form every resolved path takes
        std::vector<std::string> parts;   // its components
        std::vector<std::string> real;    // the components of where it lies, once links are resolved
    };
    const std::vector<Root>& list() const { return roots_; }

private:
    std::vector<Root> roots_;
};

// Where a path led: the folder holding its last component, opened, and that component's name.
// Every operation below goes through the folder's descriptor and never follows a link in the
// last component. They fail as the system calls do: -1 (or an invalid Fd) and errno.
class Place {
public:
    // The canonical path: a root's name, then components beneath it, none of them a link.
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    // Whether the place is a root itself (its folder is then the one holding the root).
    bool is_root() const { return root_itself_; }
    // Whether the folder holding name() exists; else the calls below fail with why it does
    // not (ENOENT, ENOTDIR, EACCES) until create_parents() makes it.
    bool parent_exists() const { return dir_ && missing_.empty(); }
    int parent_fd() const { return parent_exists() ? dir_.get() : -1; }

    // openat2 beneath the folder, no link followed. O_PATH refuses a link too (ELOOP). A FIFO
    // does not block the open; O_NONBLOCK is then cleared unless asked for. A root itself is
    // never opened to be written or created (EBUSY): a file must not take a folder's place.
    Fd open(int flags, mode_t mode = 0666) const;
    // open() of a regular file, to read or write its bytes: what the descriptor turns out to be
    // is checked before O_NONBLOCK is cleared, so nothing that could block for ever (a fifo, a
    // socket, a device: kNotRegularFile) is handed on; a folder is EISDIR.
    Fd open_file(int flags, mode_t mode = 0666) const;
    // The component itself (a link is not followed).
    int stat(struct stat& st) const;
    int make_folder(mode_t mode = 0777) const;
    // Creates the missing folders on the way (the roots themselves by name), one at a time
    // through descriptors; the place then has its folder.
    int create_parents(mode_t mode = 0777);
    // unlinkat; a folder must be empty. Not a root itself (EBUSY).
    int remove(bool folder) const;
    // A folder and everything inside it, links removed as links. Not a root itself (EBUSY).
    int remove_tree() const;

    // The same folder, another name in it (no "/"). Beside a root there is nothing (EBUSY):
    // the folder holding it is not the page's.
    Place beside(std::string_view name) const;
    // A new empty file beside the place with a fresh hidden name (".<name>.<tag>-XXXXXX");
    // not beside a root (EBUSY).
    Fd create_temporary(std::string_view tag, std::string& temp_name, mode_t mode = 0600) const;
    // Renames the temporary over the place, then syncs the folder so the rename lasts.
    int replace_with(const std::string& temp_name) const;
    void discard(const std::string& temp_name) const;

private:
    friend class Walker;
    friend int rename(const Place& from, const Place& to);

    std::string path_;
    std::string root_;                   // the root's name
    std::string name_;
    Fd dir_;                             // the folder holding name_, or the deepest one that exists
    std::vector<std::string> missing_;   // folders between dir_ and name_ that do not exist
    int error_ = 0;                      // why the walk could not open further
    bool root_missing_ = false;          // the root itself does not exist (dir_ is invalid)
    bool root_itself_ = false;           // the place is a root: dir_ is the folder holding it
};

// renameat between the two folders. A root itself is neither renamed nor renamed onto (EBUSY):
// it is trusted by its name, so it must stay where its name says and a link must never take
// its place.
int rename(const Place& from, const Place& to);

struct Refusal {
    enum class Kind {
        Invalid,  // not an absolute path, a NUL, too long, a loop of links: `text` says which
        Outside,  // it leads outside every root: `resolved` is where
        System,   // the walk itself failed (no openat2 in this kernel): `text`
    } kind;
    std::string text;
    std::string resolved;
};

// Walks `path` (absolute; "." and ".." folded, "//" as "/") to a place beneath one of the
// roots. Components that do not exist are kept as written, ".." after them folds them away.
Outcome<Place, Refusal> resolve(std::string_view path, const Roots& roots, Follow follow = Follow::All);

// Whether a canonical path matches a path pattern, segment by segment: "*" within one segment,
// a segment "**" any number of segments (none included).
bool matches(std::string_view pattern, std::string_view path);

// resolve(), then allowed when an allow entry (key "path") of the command scopes or of the
// global scope matches the place's path and no deny entry does. The error is the whole
// rejection text: `forbidden path: "<path>" is outside the folders this command may use` (and
// what it resolves to) for a path outside, else the walk's own text.
Expected<Place> check(std::string_view path, const CallScopes& scopes, const Roots& roots,
                      Follow follow = Follow::All);

// For code that already holds a folder's descriptor from a place: openat2 of `relative`
// beneath `dir`, no link followed on the way or at the end.
Fd open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0);

// The entries of an open folder (not "." and ".."), each with its own status (a link's, not
// its target's). 0, or the errno.
struct Entry {
    std::string name;
    struct stat st;
};
int list_folder(int dir, std::vector<Entry>& out);

// Walks into folders one descriptor per level: deeper than any path of PATH_MAX could name
// is refused (ENAMETOOLONG).
inline constexpr int kMaxFolderDepth = 2048;

// read() until the end or until more than `max` bytes are in `out` (max + 1 at most are
// read, so a caller can tell "exactly max" from "more"). 0, or the errno.
int read_at_most(int fd, std::size_t max, std::string& out);
// The whole of an open file, at most `max` bytes: EFBIG before anything is read when its size
// says more, or as soon as more arrives. 0, or the errno.
int read_whole(int fd, std::size_t max, std::string& out);
// write() until all is written. 0, or the errno.
int write_all(int fd, std::string_view data);

#ifdef ORV_CONFINE_SEAMS
// Test builds only (the library shell_confine_seams): where a test acts between two system
// calls, as another process could. after_step: after each step of a walk beneath a root, with
// the components walked beneath it so far. before_open_beneath: as open_beneath() starts.
struct Seams {
    std::function<void(const std::string& walked)> after_step;
    std::function<void(const std::string& relative)> before_open_beneath;
};
Seams& seams();
#endif

}  // namespace shell::confine
