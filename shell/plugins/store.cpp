#include "shell/plugins/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "shell/app.h"
#include "shell/confine.h"
#include "shell/json_record.h"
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

// The store's file beneath the data folder, walked as every page-given path is: a link inside
// that leads out of the folder is refused.
Expected<confine::Place> place_of(std::string_view folder, std::string_view name) {
    auto file = file_for(folder, name);
    if (!file) return Error{file.error()};
    const std::string outside =
        "invalid store path \"" + std::string(name) + "\": it leads outside the application's data folder";
    auto place = confine::resolve(*file, confine::Roots({std::string(folder)}));
    if (!place) {
        if (place.error().kind == confine::Refusal::Kind::Outside) return Error{outside};
        return Error{place.error().text};
    }
    if (place->is_root()) return Error{outside};  // a link to the folder itself: no file to keep
    return std::move(*place);
}

Expected<void> write_atomically(std::string_view folder, std::string_view name, std::string_view text) {
    auto place = place_of(folder, name);
    if (!place) return Error{place.error()};
    const std::string& path = place->path();
    auto fail = [&](const std::string& what, int err) {
        return Error{"failed to " + what + " \"" + path + "\": " + std::strerror(err)};
    };
    if (place->create_parents() != 0) return fail("create the folder of", errno);
    std::string temp;
    confine::Fd fd = place->create_temporary("tmp", temp);
    if (!fd) return fail("create a temporary file for", errno);
    auto abandon = [&](const std::string& what, int err) {
        fd.reset();
        place->discard(temp);
        return fail(what, err);
    };
    if (int err = confine::write_all(fd.get(), text)) return abandon("write", err);
    if (::fsync(fd.get()) != 0) return abandon("write", errno);
    if (::close(fd.release()) != 0) return abandon("write", errno);
    if (place->replace_with(temp) != 0) return abandon("replace", errno);
    return {};
}

}  // namespace store_io

namespace {

std::string json_text(const Json& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// The bytes json_text() gives for `v` begun `indent` spaces in, without making the text:
// nlohmann's own serializer, as dump() runs it, into a sink that only counts.
std::size_t text_size(const Json& v, unsigned indent = 0) {
    struct Count final : nlohmann::detail::output_adapter_protocol<char> {
        std::size_t n = 0;
        void write_character(char) override { ++n; }
        void write_characters(const char*, std::size_t length) override { n += length; }
    };
    auto count = std::make_shared<Count>();
    nlohmann::detail::serializer<Json> out(count, ' ', nlohmann::json::error_handler_t::replace);
    out.dump(v, true, false, 2, indent);
    return count->n;
}

// A store's file: json_text() of its object and a line end. An empty object is "{}\n" (3
// bytes); each member adds its line ("  ", the key, ": ", the value two spaces in) and the two
// bytes that end it (",\n" or "\n}").
constexpr std::size_t kEmptyStoreBytes = 3;
std::size_t member_bytes(const std::string& key, const Json& value) {
    return 2 + text_size(Json(key)) + 2 + text_size(value, 2) + 2;
}
std::size_t file_bytes(const Json& object) { return text_size(object) + 1; }

std::string too_big_store(const std::string& name) {
    return "the store \"" + name + "\" would be larger than " + std::to_string(confine::kMaxReadBytes) +
           " bytes (100 MiB), the most a store may hold";
}

// The file's object; none when there is no file yet.
Expected<std::optional<Json>> read_store_file(std::string_view folder, std::string_view name) {
    auto place = store_io::place_of(folder, name);
    if (!place) return Error{place.error()};
    const std::string& path = place->path();
    confine::Fd fd = place->open_file(O_RDONLY);
    if (!fd) {
        if (errno == ENOENT) return std::optional<Json>{};
        return Error{"failed to read store \"" + path + "\": " + confine::describe(errno)};
    }
    std::string text;
    if (int err = confine::read_whole(fd.get(), confine::kMaxReadBytes, text)) {
        if (err == EFBIG)
            return Error{"failed to read store \"" + path + "\": it is larger than " +
                         std::to_string(confine::kMaxReadBytes) + " bytes (100 MiB), the most a store may hold"};
        return Error{"failed to read store \"" + path + "\": " + confine::describe(err)};
    }
    // Bounded before anything is built: stored values are copied recursively.
    auto v = json::parse_bounded(text);
    if (!v) {
        std::string w = v.error().message;
        if (auto p = w.find("] "); !w.empty() && w[0] == '[' && p != std::string::npos) w.erase(0, p + 2);
        return Error{"store \"" + path + "\" is not valid JSON: " + w};
    }
    if (!v->is_object()) return Error{"store \"" + path + "\" does not hold a JSON object"};
    return std::optional<Json>{std::move(*v)};
}

// The file a store would be saved to is never larger than a store file may be when it is
// loaded: its size is kept up to date member by member, so a set costs the size of the value
// it sets and of the one it replaces, never the whole store.
class Store final : public Resource {
public:
    Store(std::string name, std::string folder, Json defaults, std::size_t defaults_bytes, Json data,
          std::size_t data_bytes)
        : name_(std::move(name)), folder_(std::move(folder)), defaults_(std::move(defaults)),
          defaults_bytes_(defaults_bytes), data_(std::move(data)), bytes_(data_bytes) {}

    const std::string& name() const { return name_; }

    // Runs f on the data under the lock; an error once the store is closed. f only reads:
    // set(), erase(), clear() and reset() change the data, and keep its size.
    template <typename F>
    Expected<Json> with(F&& f) {
        std::lock_guard l(mu_);
        if (closed_) return closed();
        return Json(f(data_));
    }

    // Refused, the store as it was, when its file would be larger than a store may be.
    Expected<void> set(const std::string& key, Json value) {
        const std::size_t added = member_bytes(key, value);  // outside the lock: the value is ours
        std::lock_guard l(mu_);
        if (closed_) return closed();
        auto it = data_.find(key);
        const std::size_t bytes = bytes_ - (it == data_.end() ? 0 : member_bytes(key, *it)) + added;
        if (bytes > confine::kMaxReadBytes) return Error{too_big_store(name_)};
        data_[key] = std::move(value);
        bytes_ = bytes;
        return {};
    }
    Expected<bool> erase(const std::string& key) {
        std::lock_guard l(mu_);
        if (closed_) return closed();
        auto it = data_.find(key);
        if (it == data_.end()) return false;
        bytes_ -= member_bytes(key, *it);
        data_.erase(it);
        return true;
    }
    Expected<void> clear() { return replace(Json::object(), kEmptyStoreBytes); }
    Expected<void> reset() { return replace(defaults_, defaults_bytes_); }

    Expected<void> save() {
        std::lock_guard w(write_mu_);  // writes land in the order their snapshots were taken
        std::string text;
        {
            std::lock_guard l(mu_);
            if (closed_) return closed();
            // A file written elsewhere may take more room in this form once loaded: it is not
            // saved larger than it could be loaded again.
            if (bytes_ > confine::kMaxReadBytes) return Error{too_big_store(name_)};
            text = json_text(data_);
            text += '\n';
            assert(text.size() == bytes_);
        }
        return store_io::write_atomically(folder_, name_, text);
    }

    Expected<void> reload() {
        std::lock_guard w(write_mu_);
        auto fresh = read_store_file(folder_, name_);
        if (!fresh) return Error{fresh.error()};
        Json data = *fresh ? std::move(**fresh) : Json::object();
        const std::size_t bytes = file_bytes(data);
        std::lock_guard l(mu_);
        if (closed_) return closed();
        data_ = std::move(data);
        bytes_ = bytes;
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
    Error closed() const { return Error{"the store \"" + name_ + "\" is closed"}; }

    Expected<void> replace(Json data, std::size_t bytes) {
        std::lock_guard l(mu_);
        if (closed_) return closed();
        data_ = std::move(data);
        bytes_ = bytes;
        return {};
    }

    void report(const Expected<void>& r) const {
        if (!r) std::fprintf(stderr, "store \"%s\": %s\n", name_.c_str(), r.error().c_str());
    }

    const std::string name_;
    const std::string folder_;
    const Json defaults_;
    const std::size_t defaults_bytes_;
    mutable std::mutex mu_;
    std::mutex write_mu_;
    Json data_;
    std::size_t bytes_;  // what json_text(data_) and its line end take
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

// A value the page hands in is refused when it nests deeper than `limit`, before it is copied.
Expected<Json> bounded_value(const Json& v, std::size_t limit) {
    if (!json::within_depth(v, limit)) return Error{"the value nests deeper than " + std::to_string(limit) + " levels"};
    return v;
}

void Stores::load(CommandCall& call) {
    auto name = call.arg<std::string>("path");
    if (!name) return call.reject(name.error());
    if (auto file = store_io::file_for(folder_, *name); !file) return call.reject(file.error());
    Json defaults = Json::object();
    std::size_t defaults_bytes = kEmptyStoreBytes;
    if (call.args().contains("defaults") && !call.args()["defaults"].is_null()) {
        auto d = call.arg_with<Json>("defaults", [&](const Json& v) -> Expected<Json> {
            if (!v.is_object()) return Error{"type must be object, but is " + json_type_name(v)};
            auto bounded = bounded_value(v, json::kMaxDepth);
            if (!bounded) return bounded;
            defaults_bytes = file_bytes(*bounded);
            if (defaults_bytes > confine::kMaxReadBytes) return Error{too_big_store(*name)};
            return bounded;
        });
        if (!d) return call.reject(d.error());
        defaults = std::move(*d);
    }
    // One store per name: a second load answers with the id of the first.
    std::lock_guard l(load_mu_);
    if (auto open = find_open(*name)) return call.resolve(open->first);
    auto read = read_store_file(folder_, *name);
    if (!read) return call.reject(read.error());  // the file is left as it is
    Json data = *read ? std::move(**read) : defaults;
    const std::size_t data_bytes = *read ? file_bytes(data) : defaults_bytes;
    auto s = std::make_shared<Store>(*name, folder_, std::move(defaults), defaults_bytes, std::move(data), data_bytes);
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

    static Expected<Json> done(const Expected<void>& r) {
        if (!r) return Error{r.error()};
        return Json(nullptr);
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
                auto erased = s.erase(*key);
                r = erased ? Expected<Json>(Json(*erased)) : Expected<Json>(Error{erased.error()});
            }
        } else if (command == "set") {
            auto key = call.arg<std::string>("key");
            if (!key) return call.reject(key.error());
            // The store's object holds it: one level less than a store file may nest.
            auto value = call.arg_with<Json>("value", [](const Json& v) { return bounded_value(v, json::kMaxDepth - 1); });
            if (!value) return call.reject(value.error());
            r = done(s.set(*key, std::move(*value)));
        } else if (command == "clear") {
            r = done(s.clear());
        } else if (command == "reset") {
            r = done(s.reset());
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
