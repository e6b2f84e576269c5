#include "shell/plugins/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/core.h"
#include "shell/plugins/resources.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;
using shell::Json;

std::unique_ptr<shell::testing::Harness> store_app(const TempHome& home) {
    shell::Builder b;
    b.plugin(shell::plugins::store());
    return std::make_unique<shell::testing::Harness>(std::move(b), real_context(home.paths), home.paths);
}

struct StoreApp : ::testing::Test {
    TempHome home;
    std::unique_ptr<shell::testing::Harness> h = store_app(home);

    shell::testing::Reply st(const std::string& cmd, const Json& args = Json::object()) {
        return h->invoke("plugin:store|" + cmd, args);
    }
    Json load(const std::string& name, const Json& extra = Json::object()) {
        Json args = extra;
        args["path"] = name;
        auto r = st("load", args);
        EXPECT_TRUE(r.ok) << r.error();
        return r.value;
    }
    std::string file(const std::string& name) const { return home.paths.data + "/" + name; }
};

TEST_F(StoreApp, ValuesSurviveARestartOfTheApplication) {
    Json rid = load("settings.json");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}).ok);
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "recent"}, {"value", {{"cases", {1, 2}}, {"n", nullptr}}}}).ok);
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
    EXPECT_FALSE(stdfs::exists(file("settings.json")));  // not saved yet: written at exit

    h.reset();
    h = store_app(home);
    rid = load("settings.json");
    EXPECT_EQ(st("get", {{"rid", rid}, {"key", "recent"}}).value,
              (Json{{"exists", true}, {"value", {{"cases", {1, 2}}, {"n", nullptr}}}}));
    EXPECT_EQ(st("keys", {{"rid", rid}}).value, (Json{"theme", "recent", "a"}));  // in insertion order
    // No temporary file is left beside the store.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(home.paths.data)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(StoreApp, DataCommands) {
    Json rid = load("s.json", {{"defaults", {{"lang", "pt"}}}});
    struct Step {
        const char* cmd;
        Json args;
        Json reply;
    };
    const std::vector<Step> steps = {
        {"get", {{"key", "lang"}}, {{"exists", true}, {"value", "pt"}}},
        {"get", {{"key", "none"}}, {{"exists", false}, {"value", nullptr}}},
        {"set", {{"key", "nil"}, {"value", nullptr}}, nullptr},
        {"get", {{"key", "nil"}}, {{"exists", true}, {"value", nullptr}}},
        {"has", {{"key", "nil"}}, true},
        {"length", {}, 2},
        {"values", {}, {"pt", nullptr}},
        {"entries", {}, Json::array({Json::array({"lang", "pt"}), Json::array({"nil", nullptr})})},
        {"delete", {{"key", "nil"}}, true},
        {"delete", {{"key", "nil"}}, false},
        {"has", {{"key", "nil"}}, false},
        {"clear", {}, nullptr},
        {"length", {}, 0},
        {"reset", {}, nullptr},
        {"entries", {}, Json::array({Json::array({"lang", "pt"})})},
    };
    for (const auto& s : steps) {
        Json args = s.args.is_null() ? Json::object() : s.args;
        args["rid"] = rid;
        auto r = st(s.cmd, args);
        ASSERT_TRUE(r.ok) << s.cmd << ": " << r.error();
        EXPECT_EQ(r.value, s.reply) << s.cmd << " " << s.args.dump();
    }

    // save writes the file; reload drops what was not saved.
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    EXPECT_EQ(Json::parse(read_file(file("s.json"))), (Json{{"lang", "pt"}, {"k", 1}}));
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", 2}}).ok);
    ASSERT_TRUE(st("reload", {{"rid", rid}}).ok);
    EXPECT_EQ(st("get", {{"rid", rid}, {"key", "k"}}).value["value"], 1);

    // A second load of the same name is the same store; get_store finds it.
    EXPECT_EQ(load("s.json"), rid);
    EXPECT_EQ(st("get_store", {{"path", "s.json"}}).value, rid);
    EXPECT_EQ(st("get_store", {{"path", "other.json"}}).value, nullptr);

    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "k"}}).error(),
              "invalid args `value` for command `set`: command set missing required key value");
    EXPECT_EQ(st("get", {{"rid", 999}, {"key", "k"}}).error(), "no open resource has the id 999");
}

TEST_F(StoreApp, ClosingAStoreWritesItAndForgetsIt) {
    Json rid = load("dir/nested.json");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "x"}, {"value", true}}).ok);
    ASSERT_TRUE(h->invoke("plugin:resources|close", {{"rid", rid}}).ok);
    EXPECT_EQ(Json::parse(read_file(file("dir/nested.json"))), (Json{{"x", true}}));
    EXPECT_EQ(st("get_store", {{"path", "dir/nested.json"}}).value, nullptr);
    EXPECT_FALSE(st("get", {{"rid", rid}, {"key", "x"}}).ok);
    Json again = load("dir/nested.json");
    EXPECT_NE(again, rid);
    EXPECT_EQ(st("get", {{"rid", again}, {"key", "x"}}).value["value"], true);
}

TEST_F(StoreApp, TheEndOfTheEventLoopWritesEveryOpenStore) {
    Json rid = load("open.json");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "kept"}, {"value", 7}}).ok);
    EXPECT_FALSE(std::filesystem::exists(file("open.json")));
    h->handle().core()->exiting();  // what the window does once its loop has ended
    EXPECT_EQ(Json::parse(read_file(file("open.json"))), (Json{{"kept", 7}}));
}

TEST_F(StoreApp, NamesStayInTheDataFolder) {
    const std::vector<std::string> bad = {"/etc/passwd", "../escape.json", "a/../../escape.json", "", "a//b.json",
                                          "./x.json", "a/.", "..", std::string("a\0b", 3)};
    for (const auto& name : bad) {
        for (const char* cmd : {"load", "get_store"}) {
            auto r = st(cmd, {{"path", name}});
            EXPECT_FALSE(r.ok) << cmd << " " << name;
            EXPECT_NE(r.error().find("invalid store path"), std::string::npos) << r.error();
        }
    }
    h.reset();
    EXPECT_FALSE(stdfs::exists(home.root + "/data/escape.json"));
    EXPECT_FALSE(stdfs::exists(home.root + "/escape.json"));
}

// A link planted in the data folder leads nowhere outside it, also when it replaces the file
// of a store that is open; a link that stays inside still works.
TEST_F(StoreApp, LinksInTheDataFolderNeverLeadOutside) {
    const std::string outside = home.root + "/outside";
    write_file(outside + "/x.json", "{\"secret\": 1}");
    stdfs::create_directory_symlink(outside, file("dl"));
    for (const std::string name : {"dl/x.json", "dl/new.json"}) {
        EXPECT_EQ(st("load", {{"path", name}}).error(),
                  "invalid store path \"" + name + "\": it leads outside the application's data folder");
    }
    write_file(file("real.json"), "{\"a\": 1}");
    stdfs::create_symlink("real.json", file("alias.json"));
    EXPECT_EQ(st("get", {{"rid", load("alias.json")}, {"key", "a"}}).value["value"], 1);

    Json rid = load("s.json");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}}).ok);
    stdfs::create_symlink(outside + "/x.json", file("s.json"));
    EXPECT_EQ(st("save", {{"rid", rid}}).error(),
              "invalid store path \"s.json\": it leads outside the application's data folder");
    h.reset();  // every open store is written at the end
    EXPECT_EQ(read_file(outside + "/x.json"), "{\"secret\": 1}");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
}

// Nesting is bounded before a value is copied: a store object of at most 128 levels, so that
// whatever is saved loads again.
TEST_F(StoreApp, DeepValuesAndFilesAreRefused) {
    auto nested = [](std::size_t depth) { return Json::parse(std::string(depth, '[') + std::string(depth, ']')); };
    Json rid = load("deep.json");
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "k"}, {"value", nested(1000)}}).error(),
              "invalid args `value` for command `set`: the value nests deeper than 127 levels");
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "k"}, {"value", nested(128)}}).error(),
              "invalid args `value` for command `set`: the value nests deeper than 127 levels");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", nested(127)}}).ok);
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    ASSERT_TRUE(st("reload", {{"rid", rid}}).ok);
    EXPECT_EQ(st("get", {{"rid", rid}, {"key", "k"}}).value["value"], nested(127));

    Json defaults = Json::object();
    defaults["d"] = nested(128);
    EXPECT_EQ(st("load", {{"path", "other.json"}, {"defaults", defaults}}).error(),
              "invalid args `defaults` for command `load`: the value nests deeper than 128 levels");

    const std::string deep = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
    write_file(file("planted.json"), deep);
    EXPECT_EQ(st("load", {{"path", "planted.json"}}).error(),
              "store \"" + file("planted.json") + "\" is not valid JSON: recursion limit exceeded at line 1 column 134");
    EXPECT_EQ(read_file(file("planted.json")), deep);
}

TEST_F(StoreApp, ABrokenFileIsRefusedAndLeftAsItIs) {
    write_file(file("broken.json"), "{\"a\": 1,");
    write_file(file("array.json"), "[1, 2]");
    auto r = st("load", {{"path", "broken.json"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error().find("is not valid JSON"), std::string::npos) << r.error();
    r = st("load", {{"path", "array.json"}});
    EXPECT_NE(r.error().find("does not hold a JSON object"), std::string::npos) << r.error();
    r = st("load", {{"path", "x.json"}, {"defaults", {1}}});
    EXPECT_NE(r.error().find("type must be object"), std::string::npos) << r.error();
    h.reset();
    EXPECT_EQ(read_file(file("broken.json")), "{\"a\": 1,");
    EXPECT_EQ(read_file(file("array.json")), "[1, 2]");
}

// A fifo in place of a store's file, whose other end another process holds without a word:
// neither load nor reload reads it, so neither holds its lock for ever.
TEST_F(StoreApp, AStoreFileThatIsNoFileIsNotRead) {
    const std::string fifo = file("pipe.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int quiet = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    shell::testing::InvokeOptions soon;
    soon.timeout = std::chrono::seconds(20);
    const std::string not_a_file = "failed to read store \"" + fifo + "\": it is not a regular file";
    auto r = h->invoke("plugin:store|load", {{"path", "pipe.json"}}, soon);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.error(), not_a_file);

    Json rid = load("kept.json");
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    stdfs::remove(file("kept.json"));
    ASSERT_EQ(::link(fifo.c_str(), file("kept.json").c_str()), 0);
    r = h->invoke("plugin:store|reload", {{"rid", rid}}, soon);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.error(), "failed to read store \"" + file("kept.json") + "\": it is not a regular file");
    // Nothing waits: other stores load, and this one is still saved over the fifo's name.
    load("other.json");
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    EXPECT_EQ(Json::parse(read_file(file("kept.json"))), (Json{{"k", 1}}));
    ::close(quiet);
}

// An array nested `depth` deep holding `n` ones: small to send, large once written indented.
Json deep_ones(std::size_t depth, std::size_t n) {
    Json v = Json::array();
    for (std::size_t i = 0; i < n; ++i) v.push_back(1);
    for (std::size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
}

constexpr std::uintmax_t kLimit = shell::confine::kMaxReadBytes;

std::string too_big(const std::string& name) {
    return "the store \"" + name + "\" would be larger than 104857600 bytes (100 MiB), the most a store may hold";
}

// A store's file is at most 100 MiB: a larger one is not loaded, and no set makes a store that
// could not be loaded again. The size is counted exactly, indentation and all: a store filled
// to the last byte saves and loads again, one byte more is refused.
TEST_F(StoreApp, AStoreHoldsAtMostOneHundredMebibytes) {
    const std::string huge = file("huge.json");
    write_file(huge, "");
    stdfs::resize_file(huge, std::uintmax_t{3} << 30);  // sparse: no disk used
    const std::string larger = "\": it is larger than 104857600 bytes (100 MiB), the most a store may hold";
    EXPECT_EQ(st("load", {{"path", "huge.json"}}).error(), "failed to read store \"" + huge + larger);

    // Close to the limit with a value that is small to send: its size per element, measured.
    constexpr std::size_t depth = 100;
    const std::size_t per_one =
        (Json{{"d", deep_ones(depth, 2000)}}.dump(2).size() - Json{{"d", deep_ones(depth, 1000)}}.dump(2).size()) / 1000;
    const std::size_t ones = (kLimit - (std::size_t{1} << 20)) / per_one;
    Json rid = load("big.json");
    auto r = st("set", {{"rid", rid}, {"key", "deep"}, {"value", deep_ones(depth, ones)}});
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "small"}, {"value", {{"a", {1, {{"b", {true, nullptr}}}}}}}}).ok);
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    const std::uintmax_t saved = stdfs::file_size(file("big.json"));
    ASSERT_LT(saved, kLimit);
    // One more member: "  \"pad\": \"…\"" and the two bytes that end its line.
    const std::size_t room = kLimit - saved - 13;
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "pad"}, {"value", std::string(room + 1, 'p')}}).error(), too_big("big.json"));
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "pad"}, {"value", std::string(room, 'p')}}).ok);
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "pad"}, {"value", std::string(room + 1, 'p')}}).error(), too_big("big.json"));
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "one-more"}, {"value", 1}}).error(), too_big("big.json"));
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    EXPECT_EQ(stdfs::file_size(file("big.json")), kLimit);
    auto reloaded = st("reload", {{"rid", rid}});
    ASSERT_TRUE(reloaded.ok) << reloaded.error();
    EXPECT_EQ(st("get", {{"rid", rid}, {"key", "pad"}}).value["value"].get<std::string>().size(), room);
    ASSERT_TRUE(st("delete", {{"rid", rid}, {"key", "pad"}}).ok);
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "one-more"}, {"value", 1}}).ok);

    // A file that grew past the limit meanwhile is not reloaded.
    stdfs::resize_file(file("big.json"), kLimit + 1);
    EXPECT_EQ(st("reload", {{"rid", rid}}).error(), "failed to read store \"" + file("big.json") + larger);
}

// A store file written compactly elsewhere may not fit once written indented: it loads, but is
// not saved past the limit, nor set larger; removing what makes it large lets it be saved. The
// same holds for defaults.
TEST_F(StoreApp, AStoreThatWouldNotLoadAgainIsNotSaved) {
    const Json deep = deep_ones(100, (kLimit + (std::size_t{1} << 20)) / 200);  // ~2 bytes each when compact
    const std::string compact = Json{{"deep", deep}}.dump();
    ASSERT_LT(compact.size(), std::size_t{4} << 20);
    write_file(file("compact.json"), compact);
    Json rid = load("compact.json");
    EXPECT_EQ(st("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).error(), too_big("compact.json"));
    EXPECT_EQ(st("save", {{"rid", rid}}).error(), too_big("compact.json"));
    EXPECT_EQ(read_file(file("compact.json")), compact);
    ASSERT_EQ(st("delete", {{"rid", rid}, {"key", "deep"}}).value, true);
    ASSERT_TRUE(st("set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
    ASSERT_TRUE(st("save", {{"rid", rid}}).ok);
    EXPECT_EQ(Json::parse(read_file(file("compact.json"))), (Json{{"k", 1}}));

    EXPECT_EQ(st("load", {{"path", "fresh.json"}, {"defaults", {{"deep", deep}}}}).error(),
              "invalid args `defaults` for command `load`: " + too_big("fresh.json"));
    // reset and clear keep the count too: the defaults' size, then an empty object's.
    Json small = load("small.json", {{"defaults", {{"d", {1, 2}}}}});
    for (const char* cmd : {"reset", "save", "clear", "save", "reset", "save"}) ASSERT_TRUE(st(cmd, {{"rid", small}}).ok) << cmd;
    EXPECT_EQ(Json::parse(read_file(file("small.json"))), (Json{{"d", {1, 2}}}));
}

// A process killed while it saves leaves the previous store whole: the file always holds one
// complete version.
TEST(StoreAtomicWrite, AKilledWriterLeavesACompleteStore) {
    TempHome home;
    const std::string path = home.paths.data + "/big.json";
    auto version = [](int i) {
        Json v = Json::object();
        v["version"] = i;
        v["payload"] = std::string(4 << 20, static_cast<char>('a' + i % 26));
        return v.dump();
    };
    ASSERT_TRUE(shell::plugins::store_io::write_atomically(home.paths.data, "big.json", version(0)));
    for (int round = 0; round < 4; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1;; ++i) (void)shell::plugins::store_io::write_atomically(home.paths.data, "big.json", version(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 25 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string text = read_file(path);
        Json v = Json::parse(text, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << "round " << round << ": a half-written store of " << text.size() << " bytes";
        EXPECT_EQ(text, version(v["version"].get<int>()));
    }
    // The killed writer's temporary files do not stand in for the store.
    TempHome again;
    shell::Paths paths = again.paths;
    paths.data = home.paths.data;
    shell::Builder b;
    b.plugin(shell::plugins::store());
    shell::testing::Harness h(std::move(b), real_context(paths), paths);
    auto rid = h.invoke("plugin:store|load", {{"path", "big.json"}});
    ASSERT_TRUE(rid.ok) << rid.error();
    EXPECT_EQ(h.invoke("plugin:store|keys", {{"rid", rid.value}}).value, (Json{"version", "payload"}));
}

TEST(StoreAtomicWrite, AFailedWriteKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    TempHome home;
    const std::string path = home.paths.data + "/s.json";
    ASSERT_TRUE(shell::plugins::store_io::write_atomically(home.paths.data, "s.json", "{\"old\":1}"));
    // The folder cannot take a new file: the write fails and the old content stays.
    stdfs::permissions(home.paths.data, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    auto r = shell::plugins::store_io::write_atomically(home.paths.data, "s.json", "{\"new\":1}");
    stdfs::permissions(home.paths.data, stdfs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(path), std::string::npos) << r.error();
    EXPECT_EQ(read_file(path), "{\"old\":1}");
}

}  // namespace
