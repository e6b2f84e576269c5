// Portal client throughput against the fake portal on loopback: requests per second of get_text
// for a 50 KB page, and the CPU the client's own thread spends per request (the server runs on
// other threads, so the calling thread's CPU time is the client's).

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "citius/client.h"
#include "fake_portal/fake_portal.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string page_50k() {
    std::string row = "<tr><td>Proc. 1234/25.0T8LSB</td><td>Jo\xC3\xA3o Concei\xC3\xA7\xC3\xA3o</td></tr>\n";
    std::string page = "<html><body><table id=\"dgHist\">\n";
    while (page.size() < 50 * 1024) page += row;
    return page + "</table></body></html>";
}

void run(benchmark::State& state, bool gzip) {
    fake_portal::FakePortal portal;
    fake_portal::Response r = fake_portal::Response::html(page_50k());
    r.gzip = gzip;
    portal.on("GET", "/page", r);
    auto client = portal.client();
    if (!client.get_text("/page")) {
        state.SkipWithError("fake portal not reachable");
        return;
    }
    const double cpu0 = thread_cpu_seconds();
    for (auto _ : state) {
        auto page = client.get_text("/page");
        if (!page) {
            state.SkipWithError(page.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(page->body.data());
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.body.size()));
    state.counters["client_cpu_us_per_req"] =
        benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
}

void BM_GetText50k(benchmark::State& state) { run(state, false); }
void BM_GetText50kGzip(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_GetText50k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetText50kGzip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
