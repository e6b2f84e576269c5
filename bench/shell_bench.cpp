// The shell's road without a window: one call through authority, plugin and answer; and the
// async mutex handing itself from task to task.
#include <benchmark/benchmark.h>

#include <future>

#include "shell/async_mutex.h"
#include "shell/testing.h"

namespace {

shell::Paths bench_paths() {
    return *shell::Paths::resolve("pt.orvanta.desktop", [](const char* n) -> std::optional<std::string> {
        if (std::string(n) == "HOME") return "/tmp/orv-shell-bench-home";
        return std::nullopt;
    });
}

void BM_CallRoundTrip(benchmark::State& state) {
    shell::Builder b;
    b.invoke_handler([](shell::CommandCall call) {
        call.app().spawn([](shell::CommandCall c) -> shell::Task<void> {
            c.resolve(shell::Json{{"configured", false}, {"username", nullptr}});
            co_return;
        }(std::move(call)));
        return true;
    });
    shell::testing::Harness h(std::move(b), shell::testing::test_context(), bench_paths());
    for (auto _ : state) benchmark::DoNotOptimize(h.invoke("status"));
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

shell::Task<void> take(shell::AsyncMutex<long>* m, int n, std::promise<void>* done) {
    for (int i = 0; i < n; ++i) {
        auto g = co_await m->lock();
        ++*g;
    }
    if (done != nullptr) done->set_value();
}

// Eight tasks on four threads each take the mutex `range` times.
void BM_AsyncMutexContended(benchmark::State& state) {
    shell::Runtime rt(4);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        shell::AsyncMutex<long> m(0);
        std::promise<void> done[8];
        for (auto& d : done) rt.spawn(take(&m, n, &d));
        for (auto& d : done) d.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * 8 * n);
}
BENCHMARK(BM_AsyncMutexContended)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
