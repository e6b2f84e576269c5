// The window's command road under a flood, measured on the real window (run under Xvfb):
//   ipc_local_round_trip              200 citius_get_status calls from the page, one after another
//   ipc_local_round_trip_under_flood/0 the same while a frame of another origin inside the page
//                                      keeps two 64 MB bodies in flight to a command it is refused,
//                                      a text body (the frame's page encodes it for every request)
//   ipc_local_round_trip_under_flood/1 the same with a Blob body, which costs the frame's page
//                                      nothing per request: what is left is the shell's part
// Counters: the median and 90th percentile of one round trip as the page measured it, and how
// many 64 MB bodies the frame sent meanwhile. The frame and the page share one web process (and
// its main thread): the text body's encoding slows the page's own script, not the shell.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" ./bench/ipc_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/page_driver.h"
#include "e2e/script_page.h"

namespace {

using nlohmann::ordered_json;

constexpr int kCalls = 200;

// The page's own round trips, in milliseconds.
constexpr char kRoundTrips[] = R"JS(
const times = [];
for (let i = 0; i < 200; i++) {
  const t0 = performance.now();
  await t.invoke('citius_get_status');
  times.push(performance.now() - t0);
}
return times;
)JS";

// In the frame: two 64 MB bodies in flight until the page says stop.
constexpr char kFlood[] = R"JS(
const text = 'x'.repeat(64 * 1024 * 1024);
const body = KIND === 1 ? new Blob([text]) : text;
let sent = 0;
const one = async () => {
  while (!(await (await fetch('/count?path=/stop')).json())) {
    await fetch('ipc://localhost/citius_save_credentials', {method: 'POST', body}).catch(() => {});
    sent++;
  }
};
await Promise.all([one(), one()]);
return sent;
)JS";

struct Window {
    e2e::ScriptPage front;
    e2e::ScriptPage foreign;
    e2e::AppProcess app;
    bool ready = false;
    Window()
        : app({"--frontend-url", front.url("/"), "--portal-origin", "http://127.0.0.1:9", "--keystore-service",
               "pt.orvanta.bench-ipc-" + std::to_string(getpid())}) {
        ready = front.wait_load(0, std::chrono::seconds(120)).has_value();
    }
};

void report(benchmark::State& state, std::vector<double> all) {
    std::sort(all.begin(), all.end());
    state.counters["median_ms"] = all[all.size() / 2];
    state.counters["p90_ms"] = all[all.size() * 9 / 10];
}

bool measure(benchmark::State& state, Window& w, std::vector<double>& all) {
    const e2e::ScriptOutcome o = w.front.run(kRoundTrips, std::chrono::seconds(300));
    if (!o.answered || !o.resolved || o.value.size() != kCalls) {
        state.SkipWithError("the round trips did not finish");
        return false;
    }
    double sum = 0;
    for (const auto& t : o.value) {
        all.push_back(t.get<double>());
        sum += t.get<double>();
    }
    state.SetIterationTime(sum / 1000.0 / kCalls);
    return true;
}

void ipc_local_round_trip(benchmark::State& state) {
    Window w;
    if (!w.ready) return state.SkipWithError("the page did not load");
    std::vector<double> all;
    for (auto _ : state)
        if (!measure(state, w, all)) return;
    report(state, all);
}
BENCHMARK(ipc_local_round_trip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void ipc_local_round_trip_under_flood(benchmark::State& state) {
    Window w;
    if (!w.ready) return state.SkipWithError("the page did not load");
    const int seen = w.foreign.loads(e2e::Doc::Frame);
    w.front.run("const f = document.createElement('iframe'); f.src = " + ordered_json(w.foreign.url("/frame")).dump() +
                "; document.body.appendChild(f); return true;");
    if (!w.foreign.wait_load(seen, std::chrono::seconds(60), e2e::Doc::Frame))
        return state.SkipWithError("the frame did not load");
    const int flood = w.foreign.start("const KIND = " + std::to_string(state.range(0)) + ";" + kFlood, e2e::Doc::Frame);
    std::vector<double> all;
    for (auto _ : state)
        if (!measure(state, w, all)) return;
    // Stops the frame: its loop asks the server whether "/stop" has been asked for.
    w.front.run("await fetch(" + ordered_json(w.foreign.origin() + "/stop").dump() + ", {mode: 'no-cors'}); return true;");
    const e2e::ScriptOutcome sent = w.foreign.wait(flood, std::chrono::seconds(120));
    report(state, all);
    state.counters["bodies_sent"] = sent.answered ? sent.value.get<double>() : -1;
}
BENCHMARK(ipc_local_round_trip_under_flood)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
