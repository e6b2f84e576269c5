/*
 * Resolves per-application folders for configuration, data, cache and logs from the XDG
 * base-directory variables, falling back to folders under the home folder. resolve first checks
 * the identifier, then takes home from HOME or the password database, builds each base folder and
 * appends the identifier. An empty Env makes it read the process environment with getenv.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace shell {

namespace {

std::optional<std::string> absolute_var(const Paths::Env& env, const char* name) {
    std::optional<std::string> v = env(name);
    // Empty or relative values count as unset; trailing slashes are trimmed but "/" stays "/",
    // e.g. "/home/a//" becomes "/home/a".
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    while (v->size() > 1 && v->back() == '/') v->pop_back();
    return v;
}

std::optional<std::string> password_db_home() {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, so 16384 bytes is used then.
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || out->pw_dir == nullptr)
        return std::nullopt;
    std::string dir = out->pw_dir;
    if (dir.empty() || dir[0] != '/') return std::nullopt;
    return dir;
}

std::string join(const std::string& base, std::string_view tail) {
    // This avoids a double slash: join("/", "x") gives "/x", not "//x".
    std::string out = base == "/" ? std::string() : base;
    out += '/';
    out.append(tail);
    return out;
}

}  // namespace

Expected<Paths> Paths::resolve(std::string_view identifier, const Env& env_in) {
    Env env = env_in ? env_in : Env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
    // Rejecting slashes and dot names keeps the identifier a single new path component under each
    // base.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
        identifier == "..")
        return Error{"invalid application identifier \"" + std::string(identifier) + "\""};

    std::optional<std::string> home = absolute_var(env, "HOME");
    if (!home) home = password_db_home();

    auto base = [&](const char* var, std::string_view fallback) -> std::optional<std::string> {
        if (auto v = absolute_var(env, var)) return v;
        if (home) return join(*home, fallback);
        return std::nullopt;
    };
    auto config = base("XDG_CONFIG_HOME", ".config");
    auto data = base("XDG_DATA_HOME", ".local/share");
    auto cache = base("XDG_CACHE_HOME", ".cache");
    auto state = base("XDG_STATE_HOME", ".local/state");
    // Home is needed only for a variable that is unset or relative.
    if (!config || !data || !cache || !state)
        return Error{"cannot find the home folder: HOME is not an absolute path and the password database has none"};

    Paths p;
    p.home = home.value_or("");
    p.config = join(*config, identifier);
    p.data = join(*data, identifier);
    p.local_data = p.data;
    p.cache = join(*cache, identifier);
    // For example, state "/home/a/.local/state" and identifier "app" give
    // "/home/a/.local/state/app/logs".
    p.log = join(join(*state, identifier), "logs");
    return p;
}

}  // namespace shell
