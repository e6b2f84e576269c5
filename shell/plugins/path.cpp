/*
 * Implements string-only POSIX path operations in path_ops and the path plugin that exposes them.
 * handle reads the call's arguments, passes them to these functions and resolves the result or
 * rejects with the argument or lookup error. Apart from directory, which reads the application's
 * Paths and TMPDIR, and the resolve command, which reads the working folder, nothing here touches
 * the file system, so no link is followed and no path need exist.
 */
#include "shell/plugins/path.h"

#include <unistd.h>

#include <cstdlib>

#include "shell/app.h"

namespace shell::plugins {

namespace path_ops {

namespace {

// Always inserts exactly one "/", even when `a` already ends with one; the resulting "//" is left
// for normalize to fold.
std::string join_two(std::string_view a, std::string_view b) {
    std::string out(a);
    out += '/';
    out.append(b);
    return out;
}

// Stops at one character so that "/" and "///" stay "/" instead of becoming empty.
std::string_view strip_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

// Splits on "/", dropping empty and "." segments. ".." removes the segment before it unless that
// is itself a ".." kept at the start of a relative path; at the root of an absolute path it is
// dropped. "a/../../b" gives "../b", "/a/../../b/" gives "/b".
std::string normalize(std::string_view p) {
    if (p.empty()) return ".";
    bool absolute = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The "<=" lets a path ending in "/" produce one last empty segment, which is then dropped, so
    // the trailing slash disappears.
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return absolute ? "/" : ".";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only an absolute path gets a leading "/"; relative parts are joined between each other.
        if (absolute || i > 0) out += '/';
        out.append(parts[i]);
    }
    return out;
}

// Empty parts are skipped, and a later absolute part does not restart the path: ["a", "/b"]
// becomes "a//b" and normalizes to "a/b". No parts at all give ".".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return normalize(joined);
}

// Walks from the last part backwards, prepending each, and stops at the first absolute one: ["/x",
// "y", "/z", "w"] gives "/z/w". Without an absolute part the result is placed under `cwd`; with
// only empty parts it is `cwd` normalized.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string acc;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) continue;
        acc = acc.empty() ? *it : join_two(*it, acc);
        if (it->front() == '/') return normalize(acc);
    }
    return normalize(acc.empty() ? std::string(cwd) : join_two(cwd, acc));
}

// Works on the text as given, without normalizing: "/a/b//" gives "/a", "a//b" gives "a", "/a"
// gives "/" and "a" gives ".".
std::string dirname(std::string_view p) {
    if (p.empty()) return ".";
    p = strip_trailing_slashes(p);
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

// "/" and "" give "". `ext` is removed only when something is left: basename("a.txt", ".txt") is
// "a", but basename(".txt", ".txt") stays ".txt".
std::string basename(std::string_view p, std::string_view ext) {
    p = strip_trailing_slashes(p);
    if (p == "/") return "";
    auto slash = p.rfind('/');
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
    return std::string(base);
}

// Uses only the last dot of the last component: "x.tar.gz" gives "gz". A leading dot (".bashrc")
// or a trailing one ("a.") gives "".
std::string extname(std::string_view p) {
    std::string base = basename(p);
    auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot + 1);
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The app… names return the application's own folders as stored in Paths; config, data, localData
// and cache are the parents of those folders. TMPDIR is used only when it is absolute, otherwise
// "/tmp".
Expected<std::string> directory(const Paths& paths, std::string_view name) {
    if (name == "appConfig") return paths.config;
    if (name == "appData") return paths.data;
    if (name == "appLocalData") return paths.local_data;
    if (name == "appCache") return paths.cache;
    if (name == "appLog") return paths.log;
    if (name == "config") return dirname(paths.config);
    if (name == "data") return dirname(paths.data);
    if (name == "localData") return dirname(paths.local_data);
    if (name == "cache") return dirname(paths.cache);
    if (name == "home") {
        if (paths.home.empty()) return Error{"the home folder is not known"};
        return paths.home;
    }
    if (name == "temp") {
        const char* t = std::getenv("TMPDIR");
        return std::string(t != nullptr && t[0] == '/' ? t : "/tmp");
    }
    std::string e = "unknown directory \"";
    e.append(name);
    e += '"';
    return Error{e};
}

}  // namespace path_ops

namespace {

class PathPlugin final : public Plugin {
public:
    std::string_view name() const override { return "path"; }
    std::vector<std::string> commands() const override {
        return {"resolve_directory", "join", "dirname", "basename", "extname", "normalize", "resolve", "is_absolute"};
    }

    // The optional arguments "path" and "ext" count as absent when missing or null; present with a
    // non-string value, they reject the call.
    bool handle(std::string_view command, CommandCall call) override {
        using namespace path_ops;
        if (command == "resolve_directory") {
            auto dir = call.arg<std::string>("directory");
            if (!dir) return reject(call, dir.error());
            auto base = directory(call.app().paths(), *dir);
            if (!base) return reject(call, base.error());
            std::string out = *base;
            if (call.args().contains("path") && !call.args()["path"].is_null()) {
                auto sub = call.arg<std::string>("path");
                if (!sub) return reject(call, sub.error());
                // Goes through join, so an absolute `path` is appended below the base folder
                // instead of replacing it, and the result is normalized.
                out = join({out, *sub});
            }
            call.resolve(out);
        } else if (command == "join" || command == "resolve") {
            auto parts = call.arg<std::vector<std::string>>("paths");
            if (!parts) return reject(call, parts.error());
            if (command == "join") {
                call.resolve(join(*parts));
            } else {
                // getcwd fails when the working folder does not fit the buffer or cannot be read;
                // "/" is used instead.
                char buf[4096];
                const char* cwd = getcwd(buf, sizeof buf);
                call.resolve(resolve(*parts, cwd != nullptr ? cwd : "/"));
            }
        } else if (command == "dirname" || command == "extname" || command == "normalize" ||
                   command == "is_absolute" || command == "basename") {
            auto p = call.arg<std::string>("path");
            if (!p) return reject(call, p.error());
            if (command == "dirname") {
                call.resolve(dirname(*p));
            } else if (command == "extname") {
                call.resolve(extname(*p));
            } else if (command == "normalize") {
                call.resolve(normalize(*p));
            } else if (command == "is_absolute") {
                call.resolve(is_absolute(*p));
            } else {
                std::string ext;
                if (call.args().contains("ext") && !call.args()["ext"].is_null()) {
                    auto e = call.arg<std::string>("ext");
                    if (!e) return reject(call, e.error());
                    ext = *e;
                }
                call.resolve(basename(*p, ext));
            }
        } else {
            return false;
        }
        return true;
    }

private:
    // Returns true so that a rejected call still counts as handled; handle returns false only for
    // a command name it does not know.
    static bool reject(CommandCall& call, const std::string& text) {
        call.reject(text);
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> path() { return std::make_unique<PathPlugin>(); }

}  // namespace shell::plugins
