#include "shell/plugins/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "shell/app.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

namespace store_io {

Expected<std::string> file_for(std::string_view folder, std::string_view name) {
    auto refuse = [&](const char* why) {
        return Error{"invalid store path \"" + std::string(name) + "\": " + why};
    };
    if (name.empty()) return refuse("it is empty");
    if (name.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
    if (name.front() == '/') return refuse("it must be relative to the application's data folder");
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty()) return refuse("it has an empty segment");
        if (seg == "." || seg == "..") return refuse("\".\" and \"..\" are not allowed");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (folder.empty()) return Error{"the application's data folder is not known"};
    return std::string(folder) + "/" + std::string(name);
}

Expected<void> write_atomically(const std::string& path, std::string_view text) {
    auto fail = [&](const std::string& what, int err) {
        return Error{"failed to " + what + " \"" + path + "\": " + std::strerror(err)};
    };
    const std::string dir = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{"failed to create folder \"" + dir + "\": " + ec.message()};

    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail("create a temporary file for", errno);
    auto abandon = [&](const std::string& what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(what, err);
    };
    for (std::string_view rest = text; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return abandon("write");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("write", err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("replace", err);
    }
    // The rename itself must reach the disk too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace store_io

namespace {

std::string json_text(const Json& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// The file's object, or an empty object when there is no file yet.
Expected<Json> read_store_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT) return Json::object();
        return Error{"failed to read store \"" + path + "\": " + std::strerror(errno)};
    }
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return Error{"failed to read store \"" + path + "\""};
    try {
        Json v = Json::parse(text);
        if (!v.is_object()) return Error{"store \"" + path + "\" does not hold a JSON object"};
        return v;
    } catch (const nlohmann::json::exception& e) {
        std::string w = e.what();
        if (auto p = w.find("] "); !w.empty() && w[0] == '[' && p != std::string::npos) w.erase(0, p + 2);
        return Error{"store \"" + path + "\" is not valid JSON: " + w};
    }
}

class Store final : public Resource {
public:
    Store(std::string name, std::string path, Json defaults, Json data)
        : name_(std::move(name)), path_(std::move(path)), defaults_(std::move(defaults)), data_(std::move(data)) {}

    const std::string& name() const { return name_; }

    // Runs f on the data under the lock; an error once the store is closed.
    template <typename F>
    Expected<Json> with(F&& f) {
        std::lock_guard l(mu_);
        if (closed_) return Error{"the store \"" + name_ + "\" is closed"};
        return Json(f(data_));
    }
    Json defaults() const { return defaults_; }

    Expected<void> save() {
        std::lock_guard w(write_mu_);  // writes land in the order their snapshots were taken
        std::string text;
        {
            std::lock_guard l(mu_);
            if (closed_) return Error{"the store \"" + name_ + "\" is closed"};
            text = json_text(data_);
        }
        return store_io::write_atomically(path_, text + "\n");
    }

    Expected<void> reload() {
        std::lock_guard w(write_mu_);
        auto fresh = read_store_file(path_);
        if (!fresh) return Error{fresh.error()};
        std::lock_guard l(mu_);
        if (closed_) return Error{"the store \"" + name_ + "\" is closed"};
        data_ = std::move(*fresh);
        return {};
    }

    bool open() const {
        std::lock_guard l(mu_);
        return !closed_;
    }

    void flush() override { report(save()); }
    void close() override {
        report(save());
        std::lock_guard l(mu_);
        closed_ = true;
    }

private:
    void report(const Expected<void>& r) const {
        if (!r) std::fprintf(stderr, "store \"%s\": %s\n", name_.c_str(), r.error().c_str());
    }

    const std::string name_;
    const std::string path_;
    const Json defaults_;
    mutable std::mutex mu_;
    std::mutex write_mu_;
    Json data_;
    bool closed_ = false;
};

// What the plugin and its tasks share; tasks hold it, never the plugin.
struct Stores {
    std::shared_ptr<ResourceTable> table_;
    std::string folder_;
    std::mutex load_mu_;
    std::mutex mu_;
    std::map<std::string, ResourceId> by_name_;

    std::optional<std::pair<ResourceId, std::shared_ptr<Store>>> find_open(const std::string& name);
    std::shared_ptr<Store> store_arg(CommandCall& call);
    void load(CommandCall& call);
};

// The open store of a name, with its id.
std::optional<std::pair<ResourceId, std::shared_ptr<Store>>> Stores::find_open(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    auto s = table_->get<Store>(it->second);
    if (!s || !s->open()) {
        by_name_.erase(it);  // closed through the resources plugin
        return std::nullopt;
    }
    return std::make_pair(it->second, s);
}

std::shared_ptr<Store> Stores::store_arg(CommandCall& call) {
    auto rid = call.arg<ResourceId>("rid");
    if (!rid) {
        call.reject(rid.error());
        return nullptr;
    }
    auto s = table_->get<Store>(*rid);
    if (!s) call.reject(unknown_resource_text(*rid));
    return s;
}

void Stores::load(CommandCall& call) {
    auto name = call.arg<std::string>("path");
    if (!name) return call.reject(name.error());
    auto file = store_io::file_for(folder_, *name);
    if (!file) return call.reject(file.error());
    Json defaults = Json::object();
    if (call.args().contains("defaults") && !call.args()["defaults"].is_null()) {
        auto d = call.arg_with<Json>("defaults", [](const Json& v) -> Expected<Json> {
            if (!v.is_object()) return Error{"type must be object, but is " + json_type_name(v)};
            return v;
        });
        if (!d) return call.reject(d.error());
        defaults = std::move(*d);
    }
    // One store per name: a second load answers with the id of the first.
    std::lock_guard l(load_mu_);
    if (auto open = find_open(*name)) return call.resolve(open->first);
    struct stat st {};
    bool exists = ::stat(file->c_str(), &st) == 0;
    Json data = defaults;
    if (exists) {
        auto read = read_store_file(*file);
        if (!read) return call.reject(read.error());  // the file is left as it is
        data = std::move(*read);
    }
    auto s = std::make_shared<Store>(*name, *file, std::move(defaults), std::move(data));
    ResourceId rid = table_->add(s);
    {
        std::lock_guard m(mu_);
        by_name_[*name] = rid;
    }
    call.resolve(rid);
}

class StorePlugin final : public Plugin {
public:
    ~StorePlugin() override {
        // Every store still open is written before the application goes.
        if (!s_->table_) return;
        std::map<std::string, ResourceId> open;
        {
            std::lock_guard l(s_->mu_);
            open.swap(s_->by_name_);
        }
        for (auto& [name, rid] : open) s_->table_->close(rid);
    }

    std::string_view name() const override { return "store"; }
    std::vector<std::string> commands() const override {
        return {"clear", "delete", "entries", "get",   "get_store", "has",  "keys",
                "length", "load",  "reload",  "reset", "save",      "set",  "values"};
    }

    Expected<void> initialize(const AppHandle& app) override {
        auto t = resource_table(app);
        if (!t) return Error{"the store plugin needs the \"resources\" plugin"};
        s_->table_ = *t;
        s_->folder_ = app.paths().data;
        return {};
    }

    bool handle(std::string_view command, CommandCall call) override {
        if (command == "load" || command == "reload" || command == "save") {
            // File work: off the delivering thread.
            AppHandle app = call.app();
            app.spawn(file_task(s_, std::string(command), std::move(call)));
            return true;
        }
        if (command == "get_store") {
            auto name = call.arg<std::string>("path");
            if (!name) return reject(call, name.error());
            auto file = store_io::file_for(s_->folder_, *name);
            if (!file) return reject(call, file.error());
            auto s = s_->find_open(*name);
            call.resolve(s ? Json(s->first) : Json(nullptr));
            return true;
        }
        static const std::vector<std::string> in_memory = {"clear", "delete", "entries", "get",  "has",  "keys",
                                                           "length", "reset", "set",     "values"};
        if (std::find(in_memory.begin(), in_memory.end(), command) == in_memory.end()) return false;
        auto s = s_->store_arg(call);
        if (!s) return true;
        data_command(command, *s, call);
        return true;
    }

private:
    static bool reject(CommandCall& call, const std::string& text) {
        call.reject(text);
        return true;
    }

    static void data_command(std::string_view command, Store& s, CommandCall& call) {
        Expected<Json> r = Error{""};
        if (command == "get" || command == "has" || command == "delete") {
            auto key = call.arg<std::string>("key");
            if (!key) return call.reject(key.error());
            if (command == "get") {
                r = s.with([&](Json& d) {
                    auto it = d.find(*key);
                    return it == d.end() ? Json{{"exists", false}, {"value", nullptr}}
                                         : Json{{"exists", true}, {"value", *it}};
                });
            } else if (command == "has") {
                r = s.with([&](Json& d) { return d.contains(*key); });
            } else {
                r = s.with([&](Json& d) { return d.erase(*key) > 0; });
            }
        } else if (command == "set") {
            auto key = call.arg<std::string>("key");
            if (!key) return call.reject(key.error());
            auto value = call.arg<Json>("value");
            if (!value) return call.reject(value.error());
            r = s.with([&](Json& d) {
                d[*key] = std::move(*value);
                return Json(nullptr);
            });
        } else if (command == "clear") {
            r = s.with([](Json& d) {
                d = Json::object();
                return Json(nullptr);
            });
        } else if (command == "reset") {
            Json defaults = s.defaults();
            r = s.with([&](Json& d) {
                d = defaults;
                return Json(nullptr);
            });
        } else if (command == "keys") {
            r = s.with([](Json& d) {
                Json out = Json::array();
                for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
                return out;
            });
        } else if (command == "values") {
            r = s.with([](Json& d) {
                Json out = Json::array();
                for (auto& v : d) out.push_back(v);
                return out;
            });
        } else if (command == "entries") {
            r = s.with([](Json& d) {
                Json out = Json::array();
                for (auto it = d.begin(); it != d.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
                return out;
            });
        } else {  // length
            r = s.with([](Json& d) { return d.size(); });
        }
        if (!r) return call.reject(r.error());
        call.resolve(*r);
    }

    static Task<void> file_task(std::shared_ptr<Stores> self, std::string command, CommandCall call) {
        if (command == "load") {
            self->load(call);
        } else {
            auto s = self->store_arg(call);
            if (s) {
                auto r = command == "save" ? s->save() : s->reload();
                if (r) {
                    call.resolve(nullptr);
                } else {
                    call.reject(r.error());
                }
            }
        }
        co_return;
    }

    std::shared_ptr<Stores> s_ = std::make_shared<Stores>();
};


}  // namespace

std::unique_ptr<Plugin> store() { return std::make_unique<StorePlugin>(); }

}  // namespace shell::plugins
