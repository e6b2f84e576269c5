// How many threads many slow downloads hold: transfers wait their turn on the transfer queue's
// threads instead of taking one each.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/plugins/upload.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;

int threads_now() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// `range(0)` downloads from a server that holds every request for a second after the last was asked for:
// the threads the process gains meanwhile (counter "threads_added").
void BM_SlowDownloadsThreads(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TempHome home;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    httplib::Server srv;
    srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return go; });
        res.set_content("x", "application/octet-stream");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread server([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto _ : state) {
        shell::Builder b;
        b.plugin(shell::plugins::upload());
        shell::testing::Harness h(std::move(b), shell::testing::test_context(), home.paths);
        const int before = threads_now();
        std::vector<std::future<shell::testing::Reply>> replies;
        for (int i = 0; i < n; ++i)
            replies.push_back(h.invoke_async("plugin:upload|download",
                                             shell::Json{{"id", i},
                                                         {"url", "http://127.0.0.1:" + std::to_string(port) + "/slow"},
                                                         {"path", home.paths.cache + "/d" + std::to_string(i)}}));
        int most = before;
        for (int i = 0; i < 100; ++i) {
            most = std::max(most, threads_now());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard l(mu);
            go = true;
        }
        cv.notify_all();
        for (auto& r : replies) r.wait();
        state.counters["threads_added"] = most - before;
        go = false;
    }
    srv.stop();
    server.join();
}
BENCHMARK(BM_SlowDownloadsThreads)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
