// The cost the fs plugin adds to every file command (resolving and matching a path against the
// real scopes), and an atomic store write.
#include <benchmark/benchmark.h>

#include "shell/plugins/fs.h"
#include "shell/plugins/store.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;

void BM_ScopeCheckReadFile(benchmark::State& state) {
    TempHome home;
    write_file(home.paths.cache + "/citius/doc.pdf", "x");
    const shell::CallScopes scopes = scopes_for(home.paths, "plugin:fs|read_file");
    const std::string path = home.paths.cache + "/citius/doc.pdf";
    for (auto _ : state) benchmark::DoNotOptimize(shell::plugins::fs_scope::check(path, scopes));
}
BENCHMARK(BM_ScopeCheckReadFile);

void BM_ScopeCheckRefused(benchmark::State& state) {
    TempHome home;
    const shell::CallScopes scopes = scopes_for(home.paths, "plugin:fs|read_file");
    const std::string path = home.paths.cache + "/citius/../../../outside/a/b/c.txt";
    for (auto _ : state) benchmark::DoNotOptimize(shell::plugins::fs_scope::check(path, scopes));
}
BENCHMARK(BM_ScopeCheckRefused);

void BM_StoreAtomicWrite(benchmark::State& state) {
    TempHome home;
    shell::Json v = shell::Json::object();
    for (int i = 0; i < state.range(0); ++i) v["key" + std::to_string(i)] = "a value of some length " + std::to_string(i);
    const std::string text = v.dump(2);
    const std::string path = home.paths.data + "/s.json";
    for (auto _ : state) benchmark::DoNotOptimize(shell::plugins::store_io::write_atomically(path, text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StoreAtomicWrite)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
