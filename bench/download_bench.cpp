// Peak memory of one large document: a 512 MB document fetched from the fake portal
// (get_bytes), then fetched and saved (download_acto_pdf, which tests it for the error page and
// hands it to persist_bytes). Target: a peak under 1.1 times the document plus 50 MB.
//
// The figure is this process's peak resident set (VmHWM, reset before each run through
// /proc/self/clear_refs) less what it held before the run, the largest of the runs: where the
// client's body buffer has to grow differs from run to run. The fake portal runs in a child
// process, so its copies of the document do not count.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "citius/client.h"
#include "citius/historico.h"
#include "bench/portal_child.h"
#include "fake_portal/fake_portal.h"

namespace {

constexpr std::size_t kDocumentBytes = std::size_t{512} << 20;
constexpr std::string_view kActoPath = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx";

// A resident-set figure of /proc/self/status ("VmHWM", "VmRSS"), in MB.
double status_mb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':')
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The fake portal serving one document of kDocumentBytes.
void serve_document(fake_portal::FakePortal& portal) {
    std::string document(kDocumentBytes, '\x7f');
    document.replace(0, 8, "%PDF-1.7");
    fake_portal::Response response;
    response.body = std::move(document);
    response.content_type = "application/pdf";
    portal.on("GET", std::string(kActoPath), std::move(response));
}

void report(benchmark::State& state, double peak_mb) {
    const double document_mb = static_cast<double>(kDocumentBytes) / (1 << 20);
    state.counters["document_MB"] = document_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["target_MB"] = 1.1 * document_mb + 50;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
}

void BM_GetBytes512MB(benchmark::State& state) {
    const bench::PortalChild portal(serve_document);
    citius::client::ClientSettings settings;
    settings.origin = portal.origin();
    auto client = citius::client::CitiusClient::create_for_testing(settings);
    if (!portal.started() || !client) return state.SkipWithError("fake portal or client");
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        const double before = status_mb("VmRSS");
        auto reply = client->get_bytes(std::string(kActoPath) + "?w=x");
        peak = std::max(peak, status_mb("VmHWM") - before);
        if (!reply || reply->bytes.size() != kDocumentBytes) return state.SkipWithError("download failed");
    }
    report(state, peak);
}
BENCHMARK(BM_GetBytes512MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DownloadAndSave512MB(benchmark::State& state) {
    const bench::PortalChild portal(serve_document);
    citius::client::ClientSettings settings;
    settings.origin = portal.origin();
    auto client = citius::client::CitiusClient::create_for_testing(settings);
    char tmpl[] = "/tmp/orv-download-bench-XXXXXX";
    if (!portal.started() || !client || mkdtemp(tmpl) == nullptr) {
        return state.SkipWithError("fake portal, client or folder");
    }
    const std::filesystem::path dir = tmpl;
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        const double before = status_mb("VmRSS");
        auto saved = citius::historico::download_acto_pdf(*client, "x", "123456", dir, 0);
        peak = std::max(peak, status_mb("VmHWM") - before);
        state.PauseTiming();
        const bool whole = saved && std::filesystem::file_size(*saved) == kDocumentBytes;
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
        if (!whole) return state.SkipWithError("the document was not saved whole");
    }
    std::filesystem::remove_all(dir);
    report(state, peak);
}
BENCHMARK(BM_DownloadAndSave512MB)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
