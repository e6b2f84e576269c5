// Parsing and selecting a large history grid: a generated page of about 1 MB with 5,000 rows.

#include <benchmark/benchmark.h>

#include <string>

#include "citius/html.h"

using namespace citius::html;

namespace {

constexpr int kRows = 5000;

const std::string& grid_page() {
    static const std::string page = [] {
        std::string p =
            "<!DOCTYPE html><html><head><title>CITIUS - Hist&oacute;rico</title></head><body>"
            "<form id=form1><input type=hidden name=__VIEWSTATE value='abc'>"
            "<table id=\"dgHist\" class=\"grid\">\n"
            "<tr class=\"header\"><th>Data</th><th>Acto</th><th>Docs</th><th>Ref</th></tr>\n";
        for (int i = 0; i < kRows; ++i) {
            const std::string n = std::to_string(i);
            p += "<tr>\n<td>0" + std::to_string(1 + i % 9) +
                 "/03/2024</td>\n<td>Notifica&ccedil;&atilde;o &nbsp; Acto " + n +
                 "\n <br>Mandat&aacute;rio</td>\n<td><a href=\"javascript:open('"
                 "DocHistoricoPopup.aspx?w=AbCdEf" + n + "&amp;x=1')\">(2)</a></td>\n"
                 "<td><span>" + n + "</span></td>\n</tr>\n";
        }
        p += "</table></form></body></html>";
        return p;
    }();
    return page;
}

void BM_Parse(benchmark::State& state) {
    const std::string& page = grid_page();
    for (auto _ : state) {
        Document doc = Document::parse(page);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["page_bytes"] = static_cast<double>(page.size());
}

std::size_t fold_rows(const Document& doc) {
    static const Selector rows = Selector::compile_or_none("#dgHist tr");
    static const Selector cells = Selector::compile_or_none("td");
    std::size_t chars = 0;
    for (const Element& row : rows.select(doc)) {
        const auto tds = cells.select(row);
        if (tds.size() < 4) continue;
        for (const Element& td : tds) chars += normalize_whitespace(element_text(td)).size();
    }
    return chars;
}

// Rows, their cells and the folded text of each cell, on a parsed page.
void BM_RowsCellsFold(benchmark::State& state) {
    const Document doc = Document::parse(grid_page());
    for (auto _ : state) benchmark::DoNotOptimize(fold_rows(doc));
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The same with the third cell written out as HTML, as the history reader does.
void BM_RowsCellsFoldSerialise(benchmark::State& state) {
    static const Selector rows = Selector::compile_or_none("#dgHist tr");
    static const Selector cells = Selector::compile_or_none("td");
    const Document doc = Document::parse(grid_page());
    for (auto _ : state) {
        std::size_t n = 0;
        for (const Element& row : rows.select(doc)) {
            const auto tds = cells.select(row);
            if (tds.size() < 4) continue;
            for (const Element& td : tds) n += normalize_whitespace(element_text(td)).size();
            n += tds[2].outer_html().size();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Parse, select and fold: the whole page.
void BM_WholePage(benchmark::State& state) {
    const std::string& page = grid_page();
    for (auto _ : state) {
        const Document doc = Document::parse(page);
        benchmark::DoNotOptimize(fold_rows(doc));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsCellsFold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsCellsFoldSerialise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePage)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
