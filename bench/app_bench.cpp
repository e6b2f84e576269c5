// The application's own figures, measured on the real window (run under Xvfb):
//   app_start_to_page_loaded  process start until the page reports its load event
//   app_get_status_round_trip 200 citius_get_status calls from the page, one after another
// Counters: the page's own load time, the main process's peak resident memory, and the median
// and 90th percentile of one round trip as the page measured it.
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
    e2e::PageDriver page;
    e2e::AppProcess app(args(page));
    if (!page.wait_ready(std::chrono::seconds(120))) {
        state.SkipWithError("the page did not load");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        const auto times = page.round_trips("citius_get_status", 200);
        if (times.size() != 200) {
            state.SkipWithError("the round trips did not finish");
            return;
        }
        double sum = 0;
        for (double t : times) sum += t;
        state.SetIterationTime(sum / 1000.0 / 200.0);
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all[all.size() / 2];
    state.counters["p90_ms"] = all[all.size() * 9 / 10];
    state.counters["main_peak_rss_MiB"] = static_cast<double>(app.peak_rss_kib().value_or(0)) / 1024.0;
}
BENCHMARK(app_get_status_round_trip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
