// Case pages: parsing a 500-row history page and a 500-row notifications grid, and downloading
// 100 documents of 1 MB through the documents popup of the fake portal.
//
// Heap figures count this process's malloc traffic. The document layer keeps freed chunks in a
// process-wide pool, so a parse after the first takes little from malloc: the parse figures are
// measured once, in a child forked before anything was parsed. The fake portal of the download
// runs in a child process, so its copies of the documents do not count.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "citius/client.h"
#include "citius/historico.h"
#include "citius/notifications.h"
#include "bench/portal_child.h"
#include "fake_portal/case_pages.h"

#if !defined(__SANITIZE_ADDRESS__)
#define CASE_BENCH_COUNT_HEAP 1
#endif

namespace {

std::atomic<long long> g_heap{0};
std::atomic<long long> g_heap_peak{0};

[[maybe_unused]] void note_alloc(void* p) {
    if (p == nullptr) return;
    const long long now = g_heap.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

[[maybe_unused]] void note_free(void* p) {
    if (p != nullptr) g_heap.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

// Peak heap above the level at construction, in MB.
class HeapWatch {
public:
    HeapWatch() : base_(g_heap.load()) { g_heap_peak.store(base_); }
    double peak_mb() const { return static_cast<double>(g_heap_peak.load() - base_) / 1e6; }

private:
    long long base_;
};

double max_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

namespace pages = fake_portal::case_pages;

std::string history_500() { return pages::history_page(pages::numbered_rows(1000, 500), 0, true); }
std::string grid_500() { return pages::notifications_grid(500); }

// Peak heap of `parse(page)` in a forked child, in MB; -1 when the child fails.
template <typename Parse>
double cold_peak_mb(const std::string& page, Parse parse) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        HeapWatch watch;
        {
            auto result = parse(page);
            benchmark::DoNotOptimize(result);
        }
        const double peak = watch.peak_mb();
        _exit(write(fds[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
    }
    close(fds[1]);
    double peak = -1;
    if (pid < 0 || read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return peak;
}

double g_history_peak = -1;
double g_grid_peak = -1;

void BM_HistoricoPage500(benchmark::State& state) {
    const std::string page = history_500();
    for (auto _ : state) {
        auto parsed = citius::historico::parse_historico_page(page);
        benchmark::DoNotOptimize(parsed);
    }
    const double peak = g_history_peak;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["rows/s"] = benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["page_KB"] = static_cast<double>(page.size()) / 1e3;
    state.counters["peak_heap_MB"] = peak;
    state.counters["maxrss_MB"] = max_rss_mb();
}
BENCHMARK(BM_HistoricoPage500)->Unit(benchmark::kMillisecond);

void BM_NotificationsGrid500(benchmark::State& state) {
    const std::string page = grid_500();
    for (auto _ : state) {
        auto rows = citius::notifications::parse_notifications_grid(page);
        benchmark::DoNotOptimize(rows);
    }
    const double peak = g_grid_peak;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["rows/s"] = benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["page_KB"] = static_cast<double>(page.size()) / 1e3;
    state.counters["peak_heap_MB"] = peak;
    state.counters["maxrss_MB"] = max_rss_mb();
}
BENCHMARK(BM_NotificationsGrid500)->Unit(benchmark::kMillisecond);

// The popup of one attachment with 100 documents of 1 MB.
void serve_popup(fake_portal::FakePortal& portal) {
    pages::Popup popup;
    pages::Attachment attachment{"Anexo", {}};
    for (int i = 0; i < 100; ++i) {
        attachment.documents.push_back({"Doc " + std::to_string(i), pages::pdf(1'000'000, i)});
    }
    popup.attachments = {std::move(attachment)};
    pages::serve_popup(portal, std::move(popup));
}

void BM_Download100x1MB(benchmark::State& state) {
    const bench::PortalChild portal(serve_popup);
    if (!portal.started()) {
        state.SkipWithError("fake portal child did not start");
        return;
    }
    citius::client::ClientSettings settings;
    settings.origin = portal.origin();
    auto client = citius::client::CitiusClient::create_for_testing(settings);
    char tmpl[] = "/tmp/orv-case-bench-XXXXXX";
    if (!client || mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("client or folder");
        return;
    }
    const std::filesystem::path dir = tmpl;
    double peak = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        HeapWatch watch;
        auto saved = citius::historico::download_attachments(*client, "W1", "123456", dir);
        peak = std::max(peak, watch.peak_mb());
        state.PauseTiming();
        files = saved ? saved->size() : 0;
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    if (files != 100) state.SkipWithError("not every document was saved");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'000);
    state.counters["peak_heap_MB"] = peak;
    state.counters["maxrss_MB"] = max_rss_mb();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Download100x1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

#ifdef CASE_BENCH_COUNT_HEAP
// Counting malloc: glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    note_alloc(p);
    return p;
}
void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    note_alloc(p);
    return p;
}
void* realloc(void* old, size_t n) {
    note_free(old);
    void* p = __libc_realloc(old, n);
    note_alloc(p != nullptr ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p) {
    note_free(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    note_alloc(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

int main(int argc, char** argv) {
#ifdef CASE_BENCH_COUNT_HEAP
    // Before any parse in this process, so the children start with an empty chunk pool.
    g_history_peak = cold_peak_mb(history_500(), [](const std::string& p) {
        return citius::historico::parse_historico_page(p);
    });
    g_grid_peak = cold_peak_mb(grid_500(), [](const std::string& p) {
        return citius::notifications::parse_notifications_grid(p);
    });
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
