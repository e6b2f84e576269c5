// The updater against a local HTTP server, with a key pair made here: only a newer package
// whose minisign signature verifies against the configured key replaces the target file.

#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/plugins/update_signature.h"
#include "shell/plugins/updater.h"
#include "shell/testing.h"
#include "shell/work_queue.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::SemVer;
using namespace shell::plugins;

// Drives the updater plugin through a test harness against an in-process HTTP server that serves a
// release manifest at /latest.json and a package at /pkg, with packages signed at test time in
// minisign's formats by a libsodium key pair. Each UpdaterTest case writes the old program to the
// target, publishes a release, builds a fresh harness whose configuration names the server and the
// test key, invokes updater commands, and then checks the target's bytes and permissions and the
// folder's listing. The server can hold requests, which shows that waiting operations occupy no
// transfer thread. The last tests call the version comparison, manifest parser and signature
// verifier directly.
std::string b64(std::string_view bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_ENCODED_LEN counts a terminating NUL, so the string is cut back to the encoded
    // text; without this the base64 would carry a trailing zero byte into every key and signature
    // file.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unb64(const std::string& text) {
    auto r = update_signature::base64_decode(text);
    // Decoding goes through the updater's own decoder, so a text it rejects fails the calling test
    // instead of passing on a silently empty string.
    EXPECT_TRUE(r) << text;
    return r ? *r : std::string();
}

// A minisign key pair made at test time.
struct TestKey {
    // Ed25519 key pair from crypto_sign_keypair; sk is the 64-byte libsodium secret key that
    // crypto_sign_detached takes.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Random 8-byte key id, written into both the public key and every signature, so two TestKey
    // objects almost surely differ in id as well as key, which the "another key" case relies on.
    unsigned char id[8];

    TestKey() {
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }

    std::string public_file() const {
        // The minisign public key line is base64 of the "Ed" algorithm tag, the 8-byte key id and
        // the 32-byte public key, 42 bytes in all, after one untrusted comment line.
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id), 8);
        raw.append(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key test\n" + b64(raw) + "\n";
    }

    // Builds a complete minisign signature file: comment line, signature line, trusted comment
    // line and global signature line.
    std::string sign(std::string_view data, bool prehashed, const std::string& trusted = "timestamp:1700000000") const {
        unsigned char digest[64];
        const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
        unsigned long long len = data.size();
        // The "ED" form signs a 64-byte BLAKE2b hash of the data (crypto_generichash with no key)
        // instead of the data itself, as minisign does for prehashed files.
        if (prehashed) {
            crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
            msg = digest;
            len = sizeof digest;
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, msg, len, sk);
        // Signature line layout: 2-byte algorithm tag, 8-byte key id, 64-byte signature, so the
        // signature occupies bytes 10 to 73.
        std::string raw = prehashed ? "ED" : "Ed";
        raw.append(reinterpret_cast<const char*>(id), 8);
        raw.append(reinterpret_cast<const char*>(sig), 64);
        // The global signature covers the 64 signature bytes followed by the trusted comment text,
        // which ties the comment to this signature; changing either breaks it.
        std::string global_msg(reinterpret_cast<const char*>(sig), 64);
        global_msg += trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " + trusted +
               "\n" + b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    }
};

// Serves whatever the test puts in `files`.
class Server {
public:
    Server() {
        srv_.set_tcp_nodelay(true);
        // Every GET, whatever its path, counts as asked before it may be held, so wait_asked sees
        // requests that are still unanswered.
        srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock l(mu_);
            ++asked_;
            cv_.notify_all();
            // wait releases the mutex while held, so put, release and other requests can still
            // take it.
            cv_.wait(l, [&] { return !held_; });
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding to any free loopback port lets test runs proceed side by side; url() reads this
        // port.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Server() {
        // stop ends listen_after_bind, letting the join return; a request still held would keep
        // its handler waiting, so tests release before the server goes.
        srv_.stop();
        thread_.join();
    }
    void put(const std::string& path, std::string body) {
        std::lock_guard l(mu_);
        files_[path] = std::move(body);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Requests wait unanswered until release().
    void hold() {
        std::lock_guard l(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard l(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` requests have arrived; false after a few seconds.
    bool wait_asked(int n) {
        std::unique_lock l(mu_);
        // Waits on the same condition variable the handler notifies on each arrival; the 10-second
        // bound keeps a broken test from hanging.
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return asked_ >= n; });
    }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    int asked_ = 0;
    std::map<std::string, std::string> files_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "orv-updater-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and creates the folder, so t must be
        // writable and is the name of the new folder.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path, ec);
    }
};

// Puts every per-user folder under the test's temporary root, so the updater reads and writes
// nothing outside it.
shell::Paths paths_in(const fs::path& root) {
    shell::Paths p;
    p.home = root.string();
    p.config = (root / "config").string();
    p.data = (root / "data").string();
    // local_data shares the data folder in these tests.
    p.local_data = p.data;
    p.cache = (root / "cache").string();
    p.log = (root / "log").string();
    return p;
}

UpdaterOptions opts(const fs::path& target, bool allow_http = true) {
    UpdaterOptions o;
    o.target = target.string();
    o.allow_http = allow_http;
    return o;
}

const std::string kOldProgram = "#old program 0.4.1\n";

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 1 when already initialised and -1 on failure, so any value of at
        // least 0 is usable.
        ASSERT_GE(sodium_init(), 0);
        target = dir.path / "orvanta";
        // Each test starts with this old program as the target, executable, so an install can be
        // seen both in its bytes and in the kept 0755 mode.
        std::ofstream(target, std::ios::binary) << kOldProgram;
        fs::permissions(target, fs::perms(0755));
    }

    std::unique_ptr<shell::testing::Harness> harness(const std::string& endpoint, const std::string& pubkey_file,
                                                     UpdaterOptions options) {
        auto ctx = shell::testing::test_context();
        // The configured public key is base64 of the whole key file text, comment line included,
        // and the single endpoint is the manifest URL.
        ctx.config.plugins["updater"] = Json{{"endpoints", Json::array({endpoint})}, {"pubkey", b64(pubkey_file)}};
        shell::Builder b;
        b.plugin(updater(std::move(options)));
        // Each call builds a new harness, so no state from an earlier download carries over
        // between harnesses.
        return std::make_unique<shell::testing::Harness>(std::move(b), std::move(ctx), paths_in(dir.path));
    }
    std::unique_ptr<shell::testing::Harness> harness() {
        return harness(server.url("/latest.json"), key.public_file(), opts(target));
    }

    // Publishes a release whose package is `package`, signed as `signature`.
    void publish(const std::string& version, const std::string& package, const std::optional<std::string>& signature) {
        // The package and manifest always replace the previous ones at fixed paths, so a later
        // publish changes what an existing harness sees on its next check.
        server.put("/pkg", package);
        Json p{{"url", server.url("/pkg")}};
        // Leaving out the signature field is how the "missing signature" case is made; otherwise
        // the field is base64 of the whole signature file.
        if (signature) p["signature"] = b64(*signature);
        Json m{{"version", version},
               {"notes", "Fixes"},
               {"pub_date", "2026-12-01T10:00:00Z"},
               {"platforms", {{updater_detail::platform_key(), p}}}};
        server.put("/latest.json", m.dump());
    }

    TempDir dir;
    fs::path target;
    Server server;
    TestKey key;
};

TEST_F(UpdaterTest, GoodPackageReplacesTheTargetInBothSignatureForms) {
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        // Rewritten on every pass because the previous pass installed its package over the target.
        std::ofstream(target, std::ios::binary | std::ios::trunc) << kOldProgram;
        // 300000 bytes of padding make a package large enough that the final progress event shows
        // the whole size, and the suffix makes the two passes' packages differ.
        const std::string package = std::string(300000, 'x') + (prehashed ? "new ED" : "new Ed");
        publish("0.5.0", package, key.sign(package, prehashed));
        auto h = harness();

        auto r = h->invoke("plugin:updater|download_and_install", Json{{"id", 7}});
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["version"], "0.5.0");
        EXPECT_EQ(r.value["path"], target.string());
        EXPECT_EQ(read_all(target), package);
        // The replaced file keeps the 0755 mode the test gave the old program.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
        // Only the target is left in the folder: no temporary file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

        auto events = h->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, "updater://progress");
        // The last progress event carries the request's id with progress equal to total equal to
        // the package size, here 300006 bytes.
        EXPECT_EQ(events.back().payload, (Json{{"id", 7}, {"progress", package.size()}, {"total", package.size()}}));
    }
}

TEST_F(UpdaterTest, DownloadThenInstallAndCheck) {
    const std::string package = "new program 0.10.0";
    // 0.10.0 must rank above the running 0.4.1 by numbers, 10 > 4, though as plain text "0.10.0"
    // sorts before "0.4.1".
    publish("0.10.0", package, key.sign(package, true));
    auto h = harness();

    auto c = h->invoke("plugin:updater|check");
    ASSERT_TRUE(c.ok) << c.error();
    EXPECT_EQ(c.value, (Json{{"available", true},
                            {"currentVersion", "0.4.1"},
                            {"version", "0.10.0"},
                            {"notes", "Fixes"},
                            {"pubDate", "2026-12-01T10:00:00Z"}}));

    // install needs an earlier successful download in the same harness; with none it reports that
    // rather than fetching.
    auto early = h->invoke("plugin:updater|install");
    EXPECT_EQ(early.error(), "no update has been downloaded: call download first");

    auto d = h->invoke("plugin:updater|download");
    ASSERT_TRUE(d.ok) << d.error();
    EXPECT_EQ(d.value, (Json{{"version", "0.10.0"}, {"size", package.size()}}));
    EXPECT_EQ(read_all(target), kOldProgram);  // downloading installs nothing

    auto i = h->invoke("plugin:updater|install");
    ASSERT_TRUE(i.ok) << i.error();
    EXPECT_EQ(read_all(target), package);

    // Republishing the running version makes check report nothing available, though the target
    // file now holds the newer package.
    publish("0.4.1", package, key.sign(package, true));
    auto same = h->invoke("plugin:updater|check");
    ASSERT_TRUE(same.ok) << same.error();
    EXPECT_EQ(same.value["available"], false);
}

TEST_F(UpdaterTest, RefusedPackagesInstallNothing) {
    const std::string package = "new program";
    TestKey other;
    std::string flipped = key.sign(package, true);
    {
        // One bit of the signature itself changed.
        std::istringstream in(flipped);
        std::string l1, l2, rest, line;
        std::getline(in, l1);
        std::getline(in, l2);
        while (std::getline(in, line)) rest += line + "\n";
        std::string raw = unb64(l2);
        // Byte 20 falls inside the 64 signature bytes, which start at byte 10, so the algorithm
        // and key id still match and only signature verification fails.
        raw[20] ^= 0x01;
        flipped = l1 + "\n" + b64(raw) + "\n" + rest;
    }
    std::string comment = key.sign(package, true);
    // Replaces the 10 characters "timestamp:" with "timestamp:9", so the trusted comment gains a
    // digit while the global signature still covers the old text.
    comment.replace(comment.find("timestamp:"), 10, "timestamp:9");

    struct Case {
        const char* name;
        std::string version;
        std::string served;
        std::optional<std::string> signature;
        std::string message;
    };
    // Each case's expected text is the whole error, so a change in wording or in which check runs
    // first shows up here.
    const std::vector<Case> cases = {
        {"tampered package", "0.5.0", package + "!", key.sign(package, true),
         "the package's signature does not verify: the package or its signature was altered: nothing was installed"},
        {"tampered signature", "0.5.0", package, flipped,
         "the package's signature does not verify: the package or its signature was altered: nothing was installed"},
        {"tampered trusted comment", "0.5.0", package, comment,
         "the signature's trusted comment does not verify: the signature was altered: nothing was installed"},
        {"another key", "0.5.0", package, other.sign(package, true),
         "the package was signed with another key (key id " + update_signature::key_id_text(std::to_array(other.id)) +
             ", expected " + update_signature::key_id_text(std::to_array(key.id)) + "): nothing was installed"},
        {"older version", "0.4.0", package, key.sign(package, true),
         "no update: the release 0.4.0 is not newer than the running version 0.4.1"},
        {"same version", "0.4.1", package, key.sign(package, true),
         "no update: the release 0.4.1 is not newer than the running version 0.4.1"},
        {"pre-release of the running version", "0.4.1-rc.1", package, key.sign(package, true),
         "no update: the release 0.4.1-rc.1 is not newer than the running version 0.4.1"},
        {"missing signature", "0.5.0", package, std::nullopt,
         "cannot check for updates: the release 0.5.0 has no signature for its package: nothing was installed (" +
             server.url("/latest.json") + ")"},
        {"not a signature file", "0.5.0", package, std::string("just text"),
         "the signature is not a minisign signature file: nothing was installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case keeps an earlier case's outcome out of this one.
        publish(c.version, c.served, c.signature);
        auto h = harness();
        // download_and_install and download must refuse each case with the same message.
        for (const char* cmd : {"plugin:updater|download_and_install", "plugin:updater|download"}) {
            auto r = h->invoke(cmd);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error(), c.message);
        }
        EXPECT_EQ(h->invoke("plugin:updater|install").error(), "no update has been downloaded: call download first");
        EXPECT_EQ(read_all(target), kOldProgram);
        // Besides the untouched target, the folder holds nothing else: a refused package leaves no
        // downloaded file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdaterTest, SettingsAndTargetFaults) {
    const std::string package = "new program";
    publish("0.5.0", package, key.sign(package, true));

    // Plain HTTP is refused outside tests, for the endpoint and for the package.
    auto h = harness(server.url("/latest.json"), key.public_file(), opts(target, false));
    EXPECT_EQ(h->invoke("plugin:updater|check").error(),
              "the updater's endpoint " + server.url("/latest.json") + " is not an HTTPS URL");

    // A key that is not a minisign key file.
    h = harness(server.url("/latest.json"), "not a key", opts(target));
    EXPECT_EQ(h->invoke("plugin:updater|download_and_install").error(),
              "cannot update: the updater's public key is unusable: the public key is not a minisign public-key file (a "
              "comment line, then the key line)");

    // A target that is not one regular file: the update stops with how to update instead.
    const fs::path folder = dir.path / "folder-install";
    fs::create_directory(folder);
    // Pointing the target at a folder makes the updater refuse to replace it; the message carries
    // the release's version and package URL.
    h = harness(server.url("/latest.json"), key.public_file(), opts(folder));
    auto r = h->invoke("plugin:updater|download_and_install");
    EXPECT_EQ(r.error(), "cannot install the update: the program file " + folder.string() +
                             " is not one self-contained file; update it the way it was installed (a system package "
                             "with the system's package manager), or get Orvanta 0.5.0 from " + server.url("/pkg"));
    EXPECT_TRUE(fs::is_directory(folder));

    // A program under the system's folders is the package manager's to update.
    auto system = updater_detail::check_replaceable("/usr/bin/orvanta", "Orvanta", "0.5.0", "https://r/p");
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error(), "the program file /usr/bin/orvanta was installed by the system's package manager; update it "
                              "the way it was installed (a system package with the system's package manager), or get "
                              "Orvanta 0.5.0 from https://r/p");

    // The endpoint answering an error status.
    h = harness(server.url("/missing.json"), key.public_file(), opts(target));
    EXPECT_EQ(h->invoke("plugin:updater|check").error(),
              "cannot check for updates: the release manifest at " + server.url("/missing.json") +
                  " answered with HTTP status 404");
    EXPECT_EQ(read_all(target), kOldProgram);
}

// The updater's operations run one at a time on a thread of their own: a pile of them waiting
// for a slow release manifest holds none of the threads uploads and downloads run on.
TEST_F(UpdaterTest, WaitingOperationsHoldNoTransferThread) {
    // The signature here is never verified because only check is invoked.
    publish("0.5.0", "package", std::string("a signature"));
    auto h = harness();
    // Holding the server first keeps the first check waiting on its manifest request while the
    // rest pile up behind it.
    server.hold();
    std::vector<std::future<shell::testing::Reply>> checks;
    // Two more checks than there are transfer threads: if each waiting check held a transfer
    // thread, none would be left for the post below.
    for (std::size_t i = 0; i < shell::work::kTransferThreads + 2; ++i)
        checks.push_back(h->invoke_async("plugin:updater|check"));
    // Only one request is awaited, since the checks run one at a time and the others have not
    // reached the server.
    ASSERT_TRUE(server.wait_asked(1));
    std::promise<void> ran;
    // This task can run within 5 seconds only if a transfer thread is free while all the checks
    // are waiting.
    shell::work::transfers().post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Once released, the held request and each queued check behind it complete, and all must
    // succeed.
    server.release();
    for (auto& c : checks) EXPECT_TRUE(c.get().ok);
}

TEST(UpdaterVersions, SemanticVersionPrecedence) {
    // Each is lower than the next (semver.org's own example list, and numeric fields).
    const std::vector<std::string> ordered = {"0.4.0",       "0.4.1-alpha",   "0.4.1-alpha.1", "0.4.1-alpha.beta",
                                              "0.4.1-beta",  "0.4.1-beta.2",  "0.4.1-beta.11", "0.4.1-rc.1",
                                              "0.4.1",       "0.4.2",         "0.10.0",        "1.0.0"};
    // Compares each neighbouring pair both ways, so the order is proved in both directions for
    // every step of the list.
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(updater_detail::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(updater_detail::compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after "+" is ignored: 1.2.3+build.5 ranks equal to 1.2.3.
    EXPECT_EQ(updater_detail::compare_versions(*SemVer::parse("1.2.3+build.5"), *SemVer::parse("1.2.3")), 0);
}

TEST(UpdaterManifest, FaultsAreNamed) {
    const std::string plat = "linux-x86_64";
    // Each input has exactly the fault its message names; the order of checks shows too: a missing
    // version is reported before empty platforms, and a non-string notes before the missing
    // package.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "the release manifest is not a JSON object"},
        {R"({"platforms":{}})", "the release manifest has no \"version\""},
        {R"({"version":"5","platforms":{}})", "the release manifest's version \"5\" is not a semantic version"},
        {R"({"version":"0.5.0"})", "the release manifest has no \"platforms\" object"},
        {R"({"version":"0.5.0","platforms":{"linux-aarch64":{}}})", "the release 0.5.0 has no package for linux-x86_64"},
        {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
         "the release manifest's package for linux-x86_64 has no \"url\""},
        {R"({"version":"0.5.0","notes":3,"platforms":{}})", "the release manifest's \"notes\" is not a string"},
    };
    for (const auto& [json, message] : cases) {
        auto r = updater_detail::parse_manifest(json, plat);
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error(), message) << json;
    }
    // A minimal valid manifest: notes absent becomes an empty string and pub_date an empty
    // optional.
    auto ok = updater_detail::parse_manifest(
        R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}}})", plat);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->url, "https://h/p");
    EXPECT_EQ(ok->notes, "");
    EXPECT_FALSE(ok->pub_date);
}

TEST(UpdaterKey, VerifiesASignatureMadeByTheMinisignTool) {
    // A published example of minisign's own output (legacy "Ed" form) over the text "test".
    auto key = update_signature::parse_public_key(
        "untrusted comment: minisign public key\nRWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n");
    ASSERT_TRUE(key) << key.error();
    const std::string sig =
        "untrusted comment: signature from minisign secret key\n"
        "RWQf6LRCGA9i59SLOFxz6NxvASXDJeRtuZykwQepbDEGt87ig1BNpWaVWuNrm73YiIiJbq71Wi+dP9eKL8OC351vwIasSSbXxwA=\n"
        "trusted comment: timestamp:1555779966\tfile:test\n"
        "QtKMXWyYcwdpZAlPF7tE2ENJkRd1ujvKjlj1m9RtHTBnZPa5WKU5uWRs5GoP5M/VqE81QFuMKI5k/SfNQUaOAA==\n";
    // verify returns the trusted comment text once both the signature and the global signature
    // check out.
    auto ok = update_signature::verify("test", sig, *key);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1555779966\tfile:test");
    // The same signature over different data is refused.
    EXPECT_FALSE(update_signature::verify("test!", sig, *key));
}

TEST(UpdaterKey, BuiltInKeyReads) {
    // The key the program carries is a well-formed minisign key with the id its comment names.
    auto key = update_signature::parse_public_key_base64(shell::embedded::updater_pubkey());
    // key_id_text prints the 8-byte key id as hex text, compared here with the id the key's
    // comment names.
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(update_signature::key_id_text(key->key_id), "CFA0EF9FD57819B1");
}

}  // namespace
