#pragma once
// Drives the real window from a test: a loopback web server whose page runs the command calls
// the test queues, through the page bridge, and posts each outcome back; and a launcher for the
// test executable that captures its standard error and exit status.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace e2e {

using nlohmann::ordered_json;

// How one call ended, as the page saw it.
struct Outcome {
    bool answered = false;   // false: no answer within the wait
    bool resolved = false;   // the promise resolved (else it was rejected)
    ordered_json value;      // the resolution, or the rejection's value
};

class PageDriver {
public:
    // Headers sent with the page itself (for example the two that make it cross-origin
    // isolated, which gives performance.now() its fine steps).
    using Headers = std::vector<std::pair<std::string, std::string>>;
    explicit PageDriver(Headers page_headers = {});
    ~PageDriver();
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;

    // "http://127.0.0.1:PORT/": the front-end URL to give the test executable.
    std::string url() const;

    // Waits until the page has loaded; what it reported then: {"bridge": whether it found the
    // bridge, "loadMs": navigation start to the load event, "isolated": whether the page is
    // cross-origin isolated}.
    std::optional<ordered_json> wait_ready(std::chrono::seconds limit = std::chrono::seconds(60));

    // Queues a call; `args` absent means invoke(cmd) without arguments. Returns its id.
    int start(const std::string& command, std::optional<ordered_json> args = ordered_json::object());
    // Queues a call whose arguments are raw bytes instead of JSON.
    int start_bytes(const std::string& command, const std::string& bytes);
    Outcome wait(int id, std::chrono::seconds limit = std::chrono::seconds(60));
    Outcome call(const std::string& command, std::optional<ordered_json> args = ordered_json::object()) {
        return wait(start(command, std::move(args)));
    }
    // Whether the call has been answered by now, without waiting.
    bool answered(int id);

    // Runs `count` calls one after the other in the page and returns each round trip in
    // milliseconds, as the page measured it.
    std::vector<double> round_trips(const std::string& command, int count);

private:
    void serve();
    int queue(ordered_json step);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ordered_json> steps_;
    std::map<int, Outcome> outcomes_;
    std::optional<ordered_json> ready_;
    int next_id_ = 1;
    bool stopping_ = false;
};

// The test executable, started as a child process with its standard error captured.
class AppProcess {
public:
    explicit AppProcess(std::vector<std::string> args);
    ~AppProcess();  // kills the child if it still runs
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child to end; its exit status, or nothing when it was still running at the
    // limit (or ended by a signal: then -signal).
    std::optional<int> wait_exit(std::chrono::seconds limit);
    // Everything the child wrote to standard error so far.
    std::string stderr_text() const;
    // Peak resident set of the child in KiB (VmHWM), while it runs.
    std::optional<long> peak_rss_kib() const;
    void kill_now();

private:
    pid_t pid_ = -1;
    std::string stderr_path_;
    std::optional<int> status_;
};

// Path of the test executable (built beside the tests).
std::string app_executable();

}  // namespace e2e
