// Upload and download against a local HTTP server, with the per-user folders in a temporary
// root: transfers work inside those folders, and no path leads outside them; they wait their
// turn for the transfer threads, and a peer that stalls ends them.

#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/plugins/transfer.h"
#include "shell/plugins/upload.h"
#include "shell/testing.h"
#include "shell/work_queue.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using namespace shell::plugins;

// Tests the upload plugin's upload and download commands through a test harness against an
// in-process HTTP server, with the per-user cache, data, config and log folders placed under a
// temporary root. Server records every POST, PUT and catch-all GET in received_, serves files
// put() at their paths, and has two special routes: /held keeps requests until release() and
// counts how many it holds at once, and /stall sends one byte then waits. The tests check the
// bytes and headers sent, whole-or-nothing downloads, queueing on the transfer threads, the
// low-speed cutoff, confinement of paths to the application's folders, and argument checks that
// send nothing.
struct Received {
    std::string method, path, body, content_type, auth;
};

class Server {
public:
    Server() {
        srv_.set_tcp_nodelay(true);
        auto store = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(mu_);
            // Every POST or PUT is recorded with its method, path, body and the two headers the
            // tests check, before any reply is chosen.
            received_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                                 req.get_header_value("Authorization")});
            // /refuse is recorded like any other path but answered 403, for the upload failure
            // message.
            if (req.path == "/refuse") {
                res.status = 403;
                return;
            }
            // The reply body ends in a byte that is not valid UTF-8, so the test sees how the
            // plugin turns the body into a JSON string.
            res.set_content("stored \xff", "text/plain");
        };
        srv_.Post(".*", store);
        srv_.Put(".*", store);
        // Answers once let go; counts the requests it holds.
        srv_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock l(mu_);
            ++arrived_;
            // held_ counts the requests waiting at this moment, and max_held_ keeps the highest
            // such count, which shows whether more transfers ran at once than there are threads.
            max_held_ = std::max(max_held_, ++held_);
            cv_.notify_all();
            // released_ is never reset, so after release() every later /held request answers at
            // once.
            cv_.wait(l, [&] { return released_; });
            --held_;
            res.set_content("held", "application/octet-stream");
        });
        // One byte, then nothing for 5 s (or until let go), then the end.
        srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                // The first call sends one byte, so the transfer has started before it goes quiet.
                if (offset == 0) return sink.write("x", 1);
                std::unique_lock l(mu_);
                // The wait runs for up to 5 seconds, longer than the 1-second low-speed time the
                // stall test sets, or ends early when released.
                cv_.wait_for(l, std::chrono::seconds(5), [&] { return released_; });
                sink.done();
                return true;
            });
        });
        srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(mu_);
            // GETs are recorded with an empty body and content type; the tests read only their
            // path and Authorization here.
            received_.push_back({req.method, req.path, "", "", req.get_header_value("Authorization")});
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            res.set_content(it->second, "application/pdf");
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Server() {
        // Releasing first lets held requests and the stalled provider return, so stop and join are
        // not kept waiting on them.
        release();
        srv_.stop();
        thread_.join();
    }
    void release() {
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits until `n` requests to /held have arrived; how many it holds now, and held at most.
    std::pair<int, int> held_after(int n) {
        std::unique_lock l(mu_);
        // Returns after 30 seconds even if fewer than n requests arrived; the counts returned then
        // show the shortfall.
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return arrived_ >= n; });
        return {held_, max_held_};
    }
    void put(const std::string& path, std::string body) {
        std::lock_guard l(mu_);
        files_[path] = std::move(body);
    }
    std::vector<Received> received() {
        std::lock_guard l(mu_);
        // Returned by value under the lock, so callers get a snapshot that the server thread does
        // not change.
        return received_;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::vector<Received> received_;
    std::condition_variable cv_;
    bool released_ = false;
    int arrived_ = 0, held_ = 0, max_held_ = 0;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "orv-upload-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates the folder.
        root = ::mkdtemp(t.data());
        // The cache and data folders sit two levels below the root, so paths with enough ".."
        // reach the root and its "outside" folder, which the confinement test needs.
        cache = root / "cache/pt.orvanta.desktop";
        data = root / "data/pt.orvanta.desktop";
        fs::create_directories(cache / "case_documents");
        fs::create_directories(data);
        fs::create_directories(root / "outside");
        shell::Paths p;
        p.home = root.string();
        p.cache = cache.string();
        p.data = p.local_data = data.string();
        p.config = (root / "config/pt.orvanta.desktop").string();
        p.log = (root / "state/pt.orvanta.desktop/logs").string();
        shell::Builder b;
        b.plugin(upload());
        // The harness gets only the upload plugin and these folders; the test server is already
        // listening, since it is a member built before SetUp runs.
        h = std::make_unique<shell::testing::Harness>(std::move(b), shell::testing::test_context(), p);
    }
    void TearDown() override {
        // The harness goes first so that no transfer is still using the folders when they are
        // removed.
        h.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::vector<fs::path> listing(const fs::path& dir) {
        std::vector<fs::path> out;
        // Names only, sorted, so a listing compares to an expected vector regardless of directory
        // order.
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root, cache, data;
    Server server;
    std::unique_ptr<shell::testing::Harness> h;
};

TEST_F(UploadTest, UploadSendsTheFileWithMethodAndHeaders) {
    const std::string body(200000, 'p');
    write_file(cache / "case_documents/peticao.pdf", body);
    // The same 200000-byte file is sent with each method; the server must see that method, the
    // whole body and the Authorization header given.
    for (const char* method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        auto r = h->invoke("plugin:upload|upload", Json{{"id", "up-1"},
                                                         {"url", server.url("/files")},
                                                         {"path", (cache / "case_documents/peticao.pdf").string()},
                                                         {"method", method},
                                                         {"headers", {{"Authorization", "Bearer t0k"}}}});
        ASSERT_TRUE(r.ok) << r.error();
        // The server's non-UTF-8 byte comes back as the UTF-8 replacement character in the reply
        // body.
        EXPECT_EQ(r.value, (Json{{"status", 200}, {"body", "stored \xef\xbf\xbd"}}));
        auto got = server.received().back();
        EXPECT_EQ(got.method, method);
        EXPECT_EQ(got.body, body);
        // The body is sent as application/octet-stream whatever the file's extension.
        EXPECT_EQ(got.content_type, "application/octet-stream");
        EXPECT_EQ(got.auth, "Bearer t0k");
    }
    auto events = h->events();
    ASSERT_FALSE(events.empty());
    // The last event is from the PUT pass, with progress and total both the file's size.
    EXPECT_EQ(events.back().event, "upload://progress");
    EXPECT_EQ(events.back().payload, (Json{{"id", "up-1"}, {"progress", body.size()}, {"total", body.size()}}));

    // An integer id is accepted as well as a string one.
    auto refused = h->invoke("plugin:upload|upload", Json{{"id", 2},
                                                          {"url", server.url("/refuse")},
                                                          {"path", (cache / "case_documents/peticao.pdf").string()}});
    EXPECT_EQ(refused.error(), "upload of " + (cache / "case_documents/peticao.pdf").string() + " to " +
                                   server.url("/refuse") + " failed with HTTP status 403");
}

TEST_F(UploadTest, DownloadWritesTheWholeFileOrNothing) {
    const std::string pdf = "%PDF-1.4 " + std::string(300000, 'd');
    server.put("/doc.pdf", pdf);
    const fs::path target = cache / "case_documents/acordao.pdf";
    auto r = h->invoke("plugin:upload|download",
                       Json{{"id", 9}, {"url", server.url("/doc.pdf")}, {"path", target.string()}});
    ASSERT_TRUE(r.ok) << r.error();
    // The reply carries the path written and the size received, here the 9-byte header plus 300000
    // bytes.
    EXPECT_EQ(r.value, (Json{{"path", target.string()}, {"size", pdf.size()}}));
    EXPECT_EQ(read_all(target), pdf);
    auto events = h->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, (Json{{"id", 9}, {"progress", pdf.size()}, {"total", pdf.size()}}));

    // An error answer replaces nothing and leaves no partial file.
    auto missing = h->invoke("plugin:upload|download",
                             Json{{"id", 10}, {"url", server.url("/gone.pdf")}, {"path", target.string()}});
    EXPECT_EQ(missing.error(), "download of " + server.url("/gone.pdf") + " failed with HTTP status 404");
    // A 404 answer leaves the earlier download in place and adds no partial or temporary file to
    // the folder.
    EXPECT_EQ(read_all(target), pdf);
    EXPECT_EQ(listing(cache / "case_documents"), std::vector<fs::path>{"acordao.pdf"});

    auto no_folder = h->invoke("plugin:upload|download", Json{{"id", 11},
                                                              {"url", server.url("/doc.pdf")},
                                                              {"path", (cache / "nofolder/a.pdf").string()}});
    // A download into a folder that does not exist is refused, naming the missing folder, not the
    // file.
    EXPECT_EQ(no_folder.error(), "the folder " + (cache / "nofolder").string() + " does not exist");
}

// More transfers than the transfer threads: the first ones run, the rest wait their turn and
// then run too.
TEST_F(UploadTest, TransfersWaitTheirTurnForTheTransferThreads) {
    constexpr int kCap = static_cast<int>(shell::work::kTransferThreads);
    std::vector<std::future<shell::testing::Reply>> replies;
    // Three more downloads than the transfer threads, each to its own file, all against /held so
    // none can finish until released.
    for (int i = 0; i < kCap + 3; ++i)
        replies.push_back(h->invoke_async("plugin:upload|download", Json{{"id", i},
                                                                         {"url", server.url("/held")},
                                                                         {"path", (cache / ("held-" + std::to_string(i))).string()}}));
    EXPECT_EQ(server.held_after(kCap).first, kCap);
    // After 300 ms the count must still equal the thread count: waiting transfers did not start in
    // the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.held_after(kCap).first, kCap) << "more transfers than threads ran at once";
    server.release();
    for (auto& r : replies) EXPECT_TRUE(r.get().ok);
    // After all have finished, the most ever held at once equals the thread count.
    EXPECT_EQ(server.held_after(kCap + 3).second, kCap);
}

// The low-speed rule: a peer that sends nothing for the rule's time ends the transfer, although
// it would have finished later.
TEST(Transfer, APeerThatStallsEndsTheTransferWithAnError) {
    Server server;
    shell::plugins::transfer::Options o;
    // One second without data ends the transfer, well before the server's 5-second stall would
    // have ended it normally.
    o.low_speed_time = std::chrono::seconds(1);
    auto r = shell::plugins::transfer::get(server.url("/stall"), o);
    ASSERT_FALSE(r);
    // Only the start of the message is fixed; the text after "Operation too slow" may vary.
    EXPECT_TRUE(r.error().starts_with("request to " + server.url("/stall") + " failed: Operation too slow")) << r.error();
}

TEST_F(UploadTest, PathsOutsideTheFoldersAreRefused) {
    write_file(root / "outside/secret.txt", "secret");
    // One symlink to a folder outside and one to a file outside, both placed inside the cache, so
    // following links is what must be refused.
    fs::create_symlink(root / "outside", cache / "link-out");
    fs::create_symlink(root / "outside/secret.txt", cache / "case_documents/secret-link.txt");
    write_file(cache / "case_documents/ok.txt", "ok");
    const std::string c = cache.string();
    const std::string outside_text = " is outside the application's folders";
    // Escapes by absolute path, "..", a linked folder, a linked file, and ".." after a missing
    // component are refused, and so are the cache folder itself with "/" or "/.." after it; a
    // relative path gets its own message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/passwd", "the path /etc/passwd" + outside_text},
        {c + "/../../outside/secret.txt", "the path " + c + "/../../outside/secret.txt" + outside_text},
        {c + "/case_documents/../../../outside/secret.txt",
         "the path " + c + "/case_documents/../../../outside/secret.txt" + outside_text},
        {c + "/link-out/secret.txt", "the path " + c + "/link-out/secret.txt" + outside_text},
        {c + "/case_documents/secret-link.txt", "the path " + c + "/case_documents/secret-link.txt" + outside_text},
        {c + "/missing/../link-out/secret.txt", "the path " + c + "/missing/../link-out/secret.txt" + outside_text},
        {c, "the path " + c + outside_text},
        {c + "/", "the path " + c + "/" + outside_text},
        {c + "/..", "the path " + c + "/.." + outside_text},
        {"case_documents/ok.txt", "the path \"case_documents/ok.txt\" is not absolute"},
    };
    for (const auto& [path, message] : cases) {
        for (const char* cmd : {"plugin:upload|upload", "plugin:upload|download"}) {
            // Each path is tried with both commands against the same URL.
            auto r = h->invoke(cmd, Json{{"id", 1}, {"url", server.url("/files")}, {"path", path}});
            EXPECT_EQ(r.error(), message) << cmd << " " << path;
        }
    }
    // No refused path reached the server, and the outside folder still holds only its one file,
    // unchanged.
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(read_all(root / "outside/secret.txt"), "secret");
    EXPECT_EQ(listing(root / "outside"), std::vector<fs::path>{"secret.txt"});

    // Inside the folders: doubled separators and "." are folded, any depth is fine.
    const std::vector<std::string> inside = {c + "//case_documents/./ok.txt", c + "/case_documents/x/../ok.txt",
                                             data.string() + "/new.bin"};
    for (const auto& p : inside) {
        // confine is called directly with both roots; new.bin does not exist yet and is still
        // accepted inside the data folder.
        auto r = upload_detail::confine(p, shell::confine::Roots({cache.string(), data.string()}));
        EXPECT_TRUE(r) << p << ": " << r.error();
    }
}

TEST_F(UploadTest, BadArgumentsSendNothing) {
    write_file(cache / "case_documents/ok.txt", "ok");
    const std::string path = (cache / "case_documents/ok.txt").string();
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"id", 1}, {"url", server.url("/f")}, {"path", path}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}},
         "the value of the header \"X-A\" has control characters"},
        {Json{{"id", 1}, {"url", server.url("/f")}, {"path", path}, {"headers", {{"Bad Name", "v"}}}},
         "the header name \"Bad Name\" is not a valid HTTP header name"},
        {Json{{"id", 1}, {"url", server.url("/f")}, {"path", path}, {"method", "DELETE"}},
         "the method must be \"POST\" or \"PUT\", not \"DELETE\""},
        {Json{{"id", 1}, {"url", "file:///etc/passwd"}, {"path", path}}, "the URL file:///etc/passwd is not an HTTP or HTTPS URL"},
        {Json{{"url", server.url("/f")}, {"path", path}},
         "invalid args `id` for command `upload`: command upload missing required key id"},
        {Json{{"id", true}, {"url", server.url("/f")}, {"path", path}},
         "invalid args `id` for command `upload`: type must be string or integer, but is boolean"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(h->invoke("plugin:upload|upload", args).error(), message) << args.dump();
    }
    // None of the refused arguments caused a request to the server.
    EXPECT_TRUE(server.received().empty());
}

}  // namespace
