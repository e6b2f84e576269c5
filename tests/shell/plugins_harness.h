#pragma once
// A headless application over temporary per-user folders, with the real command authority, so
// plugin tests go through the same grants and scopes as the window.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/authority.h"
#include "shell/plugins/resources.h"
#include "shell/testing.h"

namespace plugins_test {

namespace stdfs = std::filesystem;

// A temporary folder with the application's per-user folders inside; removed at the end.
struct TempHome {
    std::string root;
    shell::Paths paths;

    TempHome() {
        std::string tmpl = (stdfs::temp_directory_path() / "orv-plugins-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Canonical, so that paths compare with what the plugins resolve.
        root = stdfs::canonical(tmpl).string();
        const std::string id = "pt.orvanta.desktop";
        paths.home = root + "/home";
        paths.config = root + "/config/" + id;
        paths.data = root + "/data/" + id;
        paths.local_data = paths.data;
        paths.cache = root + "/cache/" + id;
        paths.log = root + "/state/" + id + "/logs";
        for (const auto* p : {&paths.home, &paths.config, &paths.data, &paths.cache, &paths.log})
            stdfs::create_directories(*p);
    }
    ~TempHome() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
};

inline shell::acl::Folders folders_of(const shell::Paths& p) {
    return shell::acl::Folders{p.cache, p.config, p.data, p.local_data, p.log};
}

inline std::shared_ptr<const shell::acl::Authority> real_authority(const shell::Paths& p) {
    shell::acl::LoadOptions o;
    o.folders = folders_of(p);
    o.dev_url = "http://localhost:3001/";
    o.dev_origin = true;
    auto a = shell::acl::load_builtin(o);
    if (auto* err = std::get_if<std::string>(&a)) throw std::runtime_error(*err);
    return std::make_shared<const shell::acl::Authority>(std::move(std::get<shell::acl::Authority>(a)));
}

// The scopes the real authority gives `command` when the hosted application calls it.
inline shell::CallScopes scopes_for(const shell::Paths& p, std::string_view command) {
    auto a = real_authority(p);
    return shell::acl::decide(*a, command, shell::Caller{"main", "main", "https://app.orvanta.pt"}, true).scopes;
}

// The built-in context with the real authority over these folders.
inline shell::Context real_context(const shell::Paths& p) {
    shell::Context ctx = shell::testing::test_context();
    auto a = real_authority(p);
    std::string front = ctx.config.frontend_url;
    ctx.authority = [a, front](std::string_view command, const shell::Caller& caller) {
        bool local = shell::acl::is_local_page(caller.url, front, {});
        return shell::acl::decide(*a, command, caller, local);
    };
    return ctx;
}

// Keeps exchanging, with rename, each pair of names in its folder until it is destroyed: a
// planted link swapped in and out under the commands that run meanwhile.
class Swapper {
public:
    struct Pair {
        std::string folder, a, b;
    };
    explicit Swapper(const std::vector<Pair>& pairs) {
        for (const auto& p : pairs) {
            const int fd = ::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + p.folder);
            pairs_.push_back({fd, p.a, p.b});
        }
        thread_ = std::thread([this] {
            while (!stop_)
                for (const auto& p : pairs_) (void)::renameat2(p.fd, p.a.c_str(), p.fd, p.b.c_str(), RENAME_EXCHANGE);
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
        for (const auto& p : pairs_) ::close(p.fd);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

private:
    struct Open {
        int fd;
        std::string a, b;
    };
    std::vector<Open> pairs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace plugins_test
