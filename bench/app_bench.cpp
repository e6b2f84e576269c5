// The application's own figures, measured on the real window (run under Xvfb):
//   app_start_to_page_loaded  process start until the page reports its load event
//   app_get_status_round_trip 1,000 citius_get_status calls from the page, one after another
// Counters: the page's own load time, the main process's peak resident memory, and the median,
// 90th and 99th percentile of one round trip as the page measured it. The page is served
// cross-origin isolated: otherwise WebKit rounds performance.now() to whole milliseconds.
//
//   xvfb-run -a ./bench/app_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/page_driver.h"

namespace {

const std::string kService = "pt.orvanta.bench-" + std::to_string(getpid());

std::vector<std::string> args(const e2e::PageDriver& page) {
    // Nothing here talks to the portal: an address where nothing listens is enough.
    return {"--frontend-url", page.url(), "--portal-origin", "http://127.0.0.1:9", "--keystore-service", kService};
}

void app_start_to_page_loaded(benchmark::State& state) {
    double load_ms = 0, rss = 0;
    for (auto _ : state) {
        e2e::PageDriver page;
        const auto t0 = std::chrono::steady_clock::now();
        e2e::AppProcess app(args(page));
        const auto ready = page.wait_ready(std::chrono::seconds(120));
        const auto t1 = std::chrono::steady_clock::now();
        if (!ready) {
            state.SkipWithError("the page did not load");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        load_ms += (*ready)["loadMs"].get<double>();
        rss += static_cast<double>(app.peak_rss_kib().value_or(0));
    }
    state.counters["page_load_ms"] = load_ms / static_cast<double>(state.iterations());
    state.counters["main_peak_rss_MiB"] = rss / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(app_start_to_page_loaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void app_get_status_round_trip(benchmark::State& state) {
    constexpr int kCalls = 1000;
    e2e::PageDriver page({{"Cross-Origin-Opener-Policy", "same-origin"},
                          {"Cross-Origin-Embedder-Policy", "require-corp"}});
    e2e::AppProcess app(args(page));
    const auto ready = page.wait_ready(std::chrono::seconds(120));
    if (!ready) {
        state.SkipWithError("the page did not load");
        return;
    }
    if (!ready->value("isolated", false)) {
        state.SkipWithError("the page is not cross-origin isolated: its clock steps by 1 ms");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        const auto times = page.round_trips("citius_get_status", kCalls);
        if (times.size() != kCalls) {
            state.SkipWithError("the round trips did not finish");
            return;
        }
        double sum = 0;
        for (double t : times) sum += t;
        state.SetIterationTime(sum / 1000.0 / kCalls);
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](std::size_t per_mille) { return all[all.size() * per_mille / 1000]; };
    state.counters["median_ms"] = at(500);
    state.counters["p90_ms"] = at(900);
    state.counters["p99_ms"] = at(990);
    state.counters["main_peak_rss_MiB"] = static_cast<double>(app.peak_rss_kib().value_or(0)) / 1024.0;
}
BENCHMARK(app_get_status_round_trip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
