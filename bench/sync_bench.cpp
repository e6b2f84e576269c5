// A whole sync against the fake portal on loopback: 50 cases of 200 movements each, one
// movement of each case carrying two documents. Reports wall time, portal requests per second,
// the CPU the run's own thread spends per request (the fake portal serves from other threads),
// the process's peak memory and the events per second handed to the emitter.
// BM_PersistDocument: one document written to the disk the way a sync saves it (an unnamed
// file, synced, then linked to its name), for a small and a large document.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "citius/client.h"
#include "citius/historico.h"
#include "citius/secrets.h"
#include "citius/sync.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"

namespace {

namespace pp = fake_portal::processos_pages;
namespace cp = fake_portal::case_pages;

// Counts only the CPU time of the calling thread, so work the fake portal does on its own threads
// stays out of the per-request figure.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Sync(benchmark::State& state) {
    const int case_count = static_cast<int>(state.range(0));
    const int movements = static_cast<int>(state.range(1));
    // A service name holding the process id keeps this run's credentials apart from any other
    // run's. If the key store refuses them, the benchmark is skipped before anything is served.
    citius::secrets::set_service_name_for_tests("pt.orvanta.bench.sync-" + std::to_string(getpid()));
    if (!citius::secrets::save({"bench", "bench"})) {
        state.SkipWithError("key store not usable");
        return;
    }
    fake_portal::FakePortal portal;
    fake_portal::app_pages::serve_login(portal, fake_portal::app_pages::Login::Works);
    const pp::Site site = pp::generated_site(case_count, 1);
    pp::serve(portal, std::make_shared<const pp::Site>(site));
    // Every case gets the same notifications grid of 20 rows and the same detail page.
    portal.on("GET", std::string(cp::kNotificationsPath), fake_portal::Response::html(cp::notifications_grid(20)));
    portal.on("GET", std::string(cp::kDetailPath),
              fake_portal::Response::html("<span id=\"lblTribunal\">Tribunal</span><span id=\"lblDA\">01/02/2020</span>"));
    std::vector<cp::HistoryRow> rows;
    // References count down from 500000, and only the middle row carries a W value. With 200
    // movements that is row 100, reference 499900.
    for (int i = 0; i < movements; ++i) {
        rows.push_back({"01/01/2024", std::to_string(500000 - i), "Movimento " + std::to_string(i),
                        i == movements / 2 ? std::optional<std::string>("W") : std::nullopt});
    }
    // Pages of 25 rows, as the portal pages its grid.
    std::vector<std::string> pages;
    // With 200 movements this makes eight pages, numbered 0 to 7. The last argument is true while
    // rows remain after the page, so for first 175 it is false, since last equals movements.
    for (int first = 0; first < movements; first += 25) {
        const auto last = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(first + 25));
        pages.push_back(cp::history_page({rows.begin() + first, rows.begin() + static_cast<long>(last)},
                                         first / 25, static_cast<int>(last) < movements));
    }
    cp::serve_history(portal, pages);
    cp::Popup popup;
    // One attachment group holding two 64 KiB PDFs, served as the popup for every case.
    popup.attachments = {{"Anexo", {{"Doc 1", cp::pdf(64 * 1024, 1)}, {"Doc 2", cp::pdf(64 * 1024, 2)}}}};
    cp::serve_popup(portal, popup);

    citius::sync::SyncOptions options{true, {}};
    for (const auto& court : site.courts) {
        for (const auto& section : court.sections) {
            for (const auto& p : section.processes) {
                // The case number is the label before " - ". A label without that separator is
                // taken whole, since find then returns npos.
                const std::string number = p.label.substr(0, p.label.find(" - "));
                options.cases.push_back({"case-" + p.id, number, {}});
            }
        }
    }
    // A per-process cache folder, removed after each iteration so every sync writes its documents
    // anew.
    const auto cache = std::filesystem::temp_directory_path() / ("orv-sync-bench-" + std::to_string(getpid()));
    auto client = portal.client();
    std::uint64_t events = 0;
    // Dumps each payload and counts it; every event gets back an empty optional.
    const citius::sync::Emitter emitter = [&events](std::string_view, const nlohmann::ordered_json& payload) {
        benchmark::DoNotOptimize(payload.dump());  // the shell writes every payload out
        ++events;
        return std::optional<std::string>();
    };
    // Drops any requests made before timing starts, so the count holds only those of the timed
    // syncs.
    portal.clear_requests();
    double cpu = 0;
    std::size_t requests = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds();
        if (!citius::sync::run_sync(emitter, client, options, citius::Result<std::filesystem::path>(cache))) {
            state.SkipWithError("sync failed");
            break;
        }
        // Only a sync that succeeded adds its CPU time and requests; the break leaves both
        // untouched.
        cpu += thread_cpu_seconds() - cpu0;
        requests += portal.requests().size();
        portal.clear_requests();
        std::filesystem::remove_all(cache);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double iterations = static_cast<double>(state.iterations());
    // Requests per sync. The two rate counters below divide their totals by the elapsed time.
    state.counters["requests"] = static_cast<double>(requests) / iterations;
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    // With zero requests the figure is 0 rather than a division by zero.
    state.counters["client_cpu_us_per_request"] = requests ? cpu * 1e6 / static_cast<double>(requests) : 0;
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB. It is the whole process's
    // peak, fake portal included.
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    (void)citius::secrets::clear();
}

// Fixed at three iterations of 50 cases and 200 movements each, timed by wall clock.
BENCHMARK(BM_Sync)->Args({50, 200})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PersistDocument(benchmark::State& state) {
    const std::string bytes = cp::pdf_bytes(static_cast<std::size_t>(state.range(0)), 1);
    const auto dir = std::filesystem::temp_directory_path() / ("orv-persist-bench-" + std::to_string(getpid()));
    for (auto _ : state) {
        // The same arguments and folder are used in each iteration. A failed write stops the loop
        // and marks the run as failed.
        if (!citius::historico::persist_bytes(bytes, "1", 0, dir)) {
            state.SkipWithError("the document could not be written");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // The folder is removed once, after all iterations.
    std::filesystem::remove_all(dir);
}
// 64 KiB matches the PDFs the sync benchmark serves; 4 MiB is the large document.
BENCHMARK(BM_PersistDocument)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
