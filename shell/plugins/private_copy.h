#pragma once
// Read-only copies of checked files, for handing a name to another program (the desktop's
// application for a document) that page script cannot change once the check is done: the
// program opens the name later than any check, and a name in a page's folder can by then be a
// link or another file. The copies live in one folder of this process's own, made with mkdtemp
// (mode 0700) under $XDG_RUNTIME_DIR/<identifier>/ when that is a folder of this user, else in
// the system's temporary folder, and never inside a per-user folder; each copy has a folder of
// its own (so two documents of the same name never clash) and mode 0400. remove_all() takes them
// away; the plugin calls it when the application exits.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/confine.h"
#include "shell/expected.h"

namespace shell::plugins {

class PrivateCopies {
public:
    // The most one copy may take: the largest document the portal client saves.
    static constexpr std::uint64_t kMaxCopyBytes = std::uint64_t{1} << 30;

    // `avoid`: folders the copies must not lie in (the per-user folders, where page scopes are).
    PrivateCopies(std::string identifier, std::vector<std::string> avoid);
    ~PrivateCopies() { remove_all(); }
    PrivateCopies(const PrivateCopies&) = delete;
    PrivateCopies& operator=(const PrivateCopies&) = delete;

    struct Copy {
        std::string path;
        confine::Fd fd;  // the copy, open for reading
    };
    // The bytes of the open file `from`, from its start (its offset is not used), in a new
    // file named `name` (a single component); a file of more than `max` bytes is not copied
    // (EFBIG), also when it grows while it is copied.
    Expected<Copy> make(int from, std::string_view name, std::uint64_t max = kMaxCopyBytes);
    // A copy that is not handed on after all.
    void discard(const Copy& copy);
    // The process's folder and everything in it (what the desktop's applications added too).
    void remove_all();

    // Empty until the first copy is made.
    std::string folder() const;

private:
    Expected<std::string> ensure_folder();

    std::string identifier_;
    std::vector<std::string> avoid_;
    mutable std::mutex mu_;
    std::string folder_;
    std::atomic<unsigned> next_{0};
};

namespace private_copy_detail {

struct Base {
    std::string folder;
    bool in_runtime = false;  // the application's folder in the runtime folder (made if missing)
};
// Where the process's folder is made: $XDG_RUNTIME_DIR/<identifier> when `runtime_dir` is an
// absolute folder of this user, else `temp_dir`, else "/tmp", the first of them that lies
// outside every folder of `avoid` (compared once links are resolved). "" for the runtime
// folder means unset.
Base choose_base(const std::string& runtime_dir, const std::string& temp_dir, const std::string& identifier,
                 const std::vector<std::string>& avoid);

// The bytes of `from` from offset 0 to its end into `to` at its current offset: in the kernel
// where the file systems allow, else by reading and writing. 0, or the errno (EFBIG once more
// than `max` bytes have come).
int copy_all(int from, int to, std::uint64_t max);

}  // namespace private_copy_detail

}  // namespace shell::plugins
