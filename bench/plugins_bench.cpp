// The cost the fs plugin adds to every file command (walking a path beneath the per-user folders
// and matching it against the real scopes), an atomic store write, a store's set, which must not
// grow with the store, and what open_path does before it launches (judging a document and making
// its private copy, judged again).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "shell/plugins/fs.h"
#include "shell/plugins/opener_commands.h"
#include "shell/plugins/private_copy.h"
#include "shell/plugins/store.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;

void BM_ScopeCheckReadFile(benchmark::State& state) {
    TempHome home;
    write_file(home.paths.cache + "/citius/doc.pdf", "x");
    const shell::CallScopes scopes = scopes_for(home.paths, "plugin:fs|read_file");
    const std::string path = home.paths.cache + "/citius/doc.pdf";
    const auto roots = shell::confine::Roots::of(home.paths);
    for (auto _ : state) benchmark::DoNotOptimize(shell::confine::check(path, scopes, roots));
}
BENCHMARK(BM_ScopeCheckReadFile);

void BM_ScopeCheckRefused(benchmark::State& state) {
    TempHome home;
    const shell::CallScopes scopes = scopes_for(home.paths, "plugin:fs|read_file");
    const std::string path = home.paths.cache + "/citius/../../../outside/a/b/c.txt";
    const auto roots = shell::confine::Roots::of(home.paths);
    for (auto _ : state) benchmark::DoNotOptimize(shell::confine::check(path, scopes, roots));
}
BENCHMARK(BM_ScopeCheckRefused);

void BM_StoreAtomicWrite(benchmark::State& state) {
    TempHome home;
    shell::Json v = shell::Json::object();
    for (int i = 0; i < state.range(0); ++i) v["key" + std::to_string(i)] = "a value of some length " + std::to_string(i);
    const std::string text = v.dump(2);
    for (auto _ : state) benchmark::DoNotOptimize(shell::plugins::store_io::write_atomically(home.paths.data, "s.json", text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StoreAtomicWrite)->Arg(100)->Arg(10000);

// A document of `range(0)` MB: judged, copied into the private folder, judged again.
void BM_OpenPathCheckAndCopy(benchmark::State& state) {
    TempHome home;
    const std::string path = home.paths.cache + "/case_documents/doc.pdf";
    std::string bytes = "%PDF-1.4\n";
    bytes.resize(static_cast<std::size_t>(state.range(0)) << 20, 'x');
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    shell::plugins::PrivateCopies copies("pt.orvanta.bench", {home.root});
    for (auto _ : state) {
        auto doc = shell::plugins::opener_detail::check_document("doc.pdf", fd);
        auto copy = copies.make(fd, doc->name);
        benchmark::DoNotOptimize(shell::plugins::opener_detail::check_document(doc->name, copy->fd.get()));
        copies.discard(*copy);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_OpenPathCheckAndCopy)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
// One set through the application into a store of N keys: counts the value set and the one it
// replaces, never the store.
void BM_StoreSet(benchmark::State& state) {
    TempHome home;
    shell::Builder b;
    b.plugin(shell::plugins::store());
    shell::testing::Harness h(std::move(b), real_context(home.paths), home.paths);
    const shell::Json rid = h.invoke("plugin:store|load", {{"path", "s.json"}}).value;
    for (int i = 0; i < state.range(0); ++i)
        (void)h.invoke("plugin:store|set", {{"rid", rid}, {"key", "key" + std::to_string(i)}, {"value", {{"n", i}, {"text", "a value of some length"}}}});
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(h.invoke("plugin:store|set", {{"rid", rid}, {"key", "key0"}, {"value", {{"n", ++i}, {"text", "a value of some length"}}}}));
}
BENCHMARK(BM_StoreSet)->Arg(10)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
