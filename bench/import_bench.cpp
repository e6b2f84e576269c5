// A whole import against the fake portal on loopback: 200 processes with 3 Mandatário parties
// each (813 portal requests after the session check). Reports the wall time of a run, the
// requests it made, and the CPU the run's own thread spends per request (the fake portal
// serves from other threads).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "citius/client.h"
#include "citius/import.h"
#include "citius/secrets.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"

namespace {

namespace pp = fake_portal::processos_pages;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ImportActiveProcesses(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const int mandatarios = static_cast<int>(state.range(1));
    citius::secrets::set_service_name_for_tests("pt.orvanta.bench.import-" + std::to_string(getpid()));
    if (!citius::secrets::save({"bench", "bench"})) {
        state.SkipWithError("key store not usable");
        return;
    }
    fake_portal::FakePortal portal;
    pp::serve(portal, std::make_shared<const pp::Site>(pp::generated_site(processes, mandatarios)));
    fake_portal::app_pages::serve_login(portal, fake_portal::app_pages::Login::Works);
    auto client = portal.client();

    std::uint64_t events = 0;
    const citius::import::Emitter emitter = [&events](std::string_view, const nlohmann::ordered_json& payload) {
        benchmark::DoNotOptimize(payload.dump());  // the shell writes every payload out
        ++events;
        return std::optional<std::string>();
    };
    if (!citius::import::run_import(emitter, client)) {  // logs in once; later runs reuse it
        state.SkipWithError("import failed");
        return;
    }
    portal.clear_requests();
    events = 0;
    const double cpu0 = thread_cpu_seconds();
    for (auto _ : state) {
        if (!citius::import::run_import(emitter, client)) {
            state.SkipWithError("import failed");
            break;
        }
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    const double requests = static_cast<double>(portal.requests().size());
    const double runs = static_cast<double>(state.iterations());
    state.counters["requests_per_run"] = benchmark::Counter(requests / runs);
    state.counters["events_per_run"] = benchmark::Counter(static_cast<double>(events) / runs);
    state.counters["cpu_us_per_request"] = benchmark::Counter(cpu * 1e6 / requests);
    (void)citius::secrets::clear();
}

BENCHMARK(BM_ImportActiveProcesses)->Args({200, 3})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
