// Parsing and selecting a large history grid (a generated page of about 1 MB with 5,000 rows),
// and parsing pages that nest deeply: 128k nested divs (1.4 MB) with gumbo alone, as pages were
// parsed before the nesting bound, and through Document::parse; the same up to the client's
// page limit of 32 MiB; 4,096 nested tables; 2,000 divs that each reopen their unclosed fonts.

#include <benchmark/benchmark.h>

#include <gumbo.h>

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

std::string nested_divs(std::size_t bytes) {
    const std::size_t n = bytes / 11;  // "<div>" and "</div>"
    std::string page;
    page.reserve(bytes);
    for (std::size_t i = 0; i < n; ++i) page += "<div>";
    page += "x";
    for (std::size_t i = 0; i < n; ++i) page += "</div>";
    return page;
}

// 128k nested divs: 131,072 of each tag, 1.4 MB.
const std::string& nested_divs_page() {
    static const std::string page = nested_divs(131072 * 11);
    return page;
}

// What every page got before the bound: gumbo's tree builder alone (quadratic in the depth).
void BM_NestedDivsGumboAlone(benchmark::State& state) {
    const std::string& page = nested_divs_page();
    for (auto _ : state) {
        // Not freed: gumbo_destroy_output recurses, and this tree would overflow the stack.
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void parse_page(benchmark::State& state, const std::string& page) {
    for (auto _ : state) {
        Document doc = Document::parse(page);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["page_MB"] = static_cast<double>(page.size()) / (1 << 20);
}

void BM_NestedDivs(benchmark::State& state) { parse_page(state, nested_divs_page()); }

void BM_NestedDivsPageLimit(benchmark::State& state) {
    static const std::string page = nested_divs(std::size_t{32} << 20);
    parse_page(state, page);
}

void BM_NestedTables(benchmark::State& state) {
    static const std::string page = [] {
        std::string p;
        for (int i = 0; i < 4096; ++i) p += "<table><tr><td>";
        return p + "x";
    }();
    parse_page(state, page);
}

void BM_UnclosedFonts(benchmark::State& state) {
    static const std::string page = [] {
        std::string p;
        for (int i = 0; i < 2000; ++i) p += "<div><font color=" + std::to_string(i) + ">x</div>";
        return p;
    }();
    parse_page(state, page);
}

}  // namespace

BENCHMARK(BM_NestedDivsGumboAlone)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NestedDivs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedDivsPageLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedFonts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsCellsFold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsCellsFoldSerialise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePage)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
