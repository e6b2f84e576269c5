/*
 * Makes private read-only copies of open files. ensure_folder picks a base once through
 * choose_base, makes a unique folder with mkdtemp and keeps it under mu_. make gives each copy its
 * own numbered subfolder there, fills it with copy_all and makes it read-only. remove_all deletes
 * the whole folder and forgets it, so a later make starts a new folder.
 */
#include "shell/plugins/private_copy.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace shell::plugins {

namespace private_copy_detail {

namespace {

// Falls back to the path as given when realpath fails, for example when it does not exist yet.
std::string real(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return path;
    std::string out = r;
    std::free(r);
    return out;
}

// Compares on segment boundaries: "/run/a" is within "/run", "/runx" is not; a folder ending in
// "/" (such as "/") contains every path that starts with it.
bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.starts_with(folder) && (folder.ends_with('/') || path[folder.size()] == '/'));
}

// stat follows links, so a link to a folder of this user also passes.
bool own_folder(const std::string& path) {
    struct stat st {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

}  // namespace

// Prefers "<runtime>/<identifier>" when the runtime folder is this user's and the result lies
// outside every avoided folder, then an absolute temp folder outside them, else "/tmp" unchecked.
// The flag tells ensure_folder it got the shared per-application folder.
Base choose_base(const std::string& runtime_dir, const std::string& temp_dir, const std::string& identifier,
                 const std::vector<std::string>& avoid) {
    std::vector<std::string> avoided;
    for (const auto& a : avoid)
        if (!a.empty()) avoided.push_back(real(a));
    auto outside = [&](const std::string& base) {
        const std::string r = real(base);
        for (const auto& a : avoided)
            if (within(r, a)) return false;
        return true;
    };
    if (own_folder(runtime_dir) && outside(real(runtime_dir) + "/" + identifier)) return {runtime_dir + "/" + identifier, true};
    if (!temp_dir.empty() && temp_dir[0] == '/' && outside(temp_dir)) return {temp_dir, false};
    return {"/tmp", false};
}

// Returns 0 on success, an errno on failure and EFBIG when the source holds more than `max` bytes.
// The source is read at the explicit offset `in_at` from 0, so its own file offset never moves.
// With max = 10, an 11-byte file reaches in_at = 11, leaves the loop and gives EFBIG; a 10-byte
// file ends on a zero-length read and gives 0.
int copy_all(int from, int to, std::uint64_t max) {
    off_t in_at = 0;
    // One byte past `max` is asked for, so a file that grew past it is told from one that fits.
    auto left = [&] { return static_cast<std::size_t>(max + 1 - static_cast<std::uint64_t>(in_at)); };
    while (static_cast<std::uint64_t>(in_at) <= max) {
        // Each request is capped at 1 GiB.
        const ssize_t n = ::copy_file_range(from, &in_at, to, nullptr, std::min(left(), std::size_t{1} << 30), 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between these two files; what it already copied
        // stays and `in_at` marks where the manual copy resumes.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return errno;
    }
    // The file systems cannot: by hand, from where the kernel stopped.
    char buf[65536];
    while (static_cast<std::uint64_t>(in_at) <= max) {
        const ssize_t n = ::pread(from, buf, std::min(sizeof buf, left()), in_at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        in_at += n;
        if (int err = confine::write_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
    return EFBIG;
}

}  // namespace private_copy_detail

PrivateCopies::PrivateCopies(std::string identifier, std::vector<std::string> avoid)
    : identifier_(std::move(identifier)), avoid_(std::move(avoid)) {}

std::string PrivateCopies::folder() const {
    std::lock_guard l(mu_);
    return folder_;
}

// Makes the folder on the first call only; later calls return the same path until remove_all
// clears it.
Expected<std::string> PrivateCopies::ensure_folder() {
    std::lock_guard l(mu_);
    if (!folder_.empty()) return folder_;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const auto [base, in_runtime] =
        private_copy_detail::choose_base(runtime != nullptr ? runtime : "", g_get_tmp_dir(), identifier_, avoid_);
    std::string tmpl;
    if (in_runtime) {
        // The application's folder in the runtime folder: this user's alone, shared by its
        // instances; each makes its own folder inside.
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return Error{base + ": " + std::strerror(errno)};
        struct stat st {};
        if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return Error{base + " is not a folder of this user"};
        tmpl = base + "/open-XXXXXX";
    } else {
        tmpl = base + "/" + identifier_ + "-open-XXXXXX";
    }
    if (::mkdtemp(tmpl.data()) == nullptr) return Error{tmpl + ": " + std::strerror(errno)};
    folder_ = tmpl;
    return folder_;
}

// `name` must be one path component. The numbered subfolder keeps copies with the same name apart,
// and O_EXCL with O_NOFOLLOW refuses any file or link already at the path. On any failure the
// partial copy and its subfolder are removed; on success the returned descriptor stays open for
// reading and writing while the file mode is 0400.
Expected<PrivateCopies::Copy> PrivateCopies::make(int from, std::string_view name, std::uint64_t max) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return Error{std::string("not a file name: \"").append(name).append("\"")};
    auto folder = ensure_folder();
    if (!folder) return Error{"cannot make a private folder: " + folder.error()};
    std::string dir = std::move(*folder);
    dir += '/';
    dir += std::to_string(++next_);
    if (::mkdir(dir.c_str(), 0700) != 0) return Error{"cannot make " + dir + ": " + std::strerror(errno)};
    Copy c;
    c.path = dir + "/" + std::string(name);
    c.fd = confine::Fd(::open(c.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = c.fd ? private_copy_detail::copy_all(from, c.fd.get(), max) : errno;
    if (err == 0 && ::fchmod(c.fd.get(), 0400) != 0) err = errno;
    if (err != 0) {
        discard(c);
        return Error{"cannot copy to " + c.path + ": " + std::strerror(err)};
    }
    return c;
}

// Removes the file, then its numbered subfolder; errors are ignored, and rmdir leaves the
// subfolder if anything else is in it.
void PrivateCopies::discard(const Copy& copy) {
    ::unlink(copy.path.c_str());
    ::rmdir(copy.path.substr(0, copy.path.rfind('/')).c_str());
}

// Clears folder_ even when removal failed, so the next make creates a fresh folder instead of
// reusing a half-removed one.
void PrivateCopies::remove_all() {
    std::lock_guard l(mu_);
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // links are removed as links
    if (ec) std::fprintf(stderr, "shell: cannot remove %s: %s\n", folder_.c_str(), ec.message().c_str());
    folder_.clear();
}

}  // namespace shell::plugins
