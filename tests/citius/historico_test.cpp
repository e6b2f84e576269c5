#include "citius/historico.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace citius::historico {
namespace {

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/case/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HistoricoParse, GridRowsCellsAndTokens) {
    const HistoricoPage page = parse_historico_page(read_fixture("h_rows.html"));
    const std::vector<HistoricoRow> expected = {
        {"05/03/2024", "1001", "Notificação de despacho", "2024-03-05T00:00:00.000Z",
         "Mandatário", "Ana Silva", "Autora", "AbC%2b12_x"},
        {"06/03/2024", "1002", "Despacho", "2024-03-06T00:00:00.000Z", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"07/03/2024", "1003", "", "2024-03-07T00:00:00.000Z", std::nullopt, "Rui", "Réu",
         std::nullopt},
        {"2024-03-12", "1005", "ISO date", std::nullopt, "D", std::nullopt, std::nullopt,
         "tok"},
    };
    EXPECT_EQ(page.rows, expected);
    EXPECT_FALSE(page.has_next);
}

TEST(HistoricoParse, HeaderRowInAnyCaseAndNestedCells) {
    const HistoricoPage page = parse_historico_page(
        "<table id=dgHist><tr><td>dAtA</td><td>1</td><td></td><td>x</td></tr>"
        "<tr><td>1/1/2020</td><td>77</td><td></td>"
        "<td><table><tr><td>inner</td></tr></table></td></tr></table>");
    // The nested table's row is a row of the grid too (fewer than 4 cells: passed over), and
    // its cell counts as cell 4 of the outer row.
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].reference, "77");
    EXPECT_EQ(page.rows[0].name, "inner");
    EXPECT_EQ(page.rows[0].destination, "inner");
}

TEST(HistoricoParse, HasNextDecision) {
    const std::string grid = "<table id=dgHist></table>";
    const std::pair<std::string, bool> cases[] = {
        {"<input type=image name=btnPSeguinte src=n.gif>", true},
        {"<a id=btnPSeguinte href=#>seguinte</a>", true},
        {"<span>Página 2 / 5</span>", false},
        {"<script>var b='btnPSeguinte';</script><span>Página 2 / 5</span>", true},
        {"<script>var b='btnPSeguinte';</script><span>Página 5 / 5</span>", false},
        {"<script>var b='btnPSeguinte';</script><span>Página 6 / 5</span>", false},
        {"<script>var b='btnPSeguinte';</script><b>Página</b>\u00A02/<i>5</i>", true},
        {"<script>var b='btnPSeguinte';</script><span>Pagina 2 / 5</span>", false},
        {"<script>var b='btnPSeguinte';</script>", false},
        {"<script>var b='btnpseguinte';</script><span>Página 2 / 5</span>", false},
        // A counter that is no 32-bit number reads as 0.
        {"<script>var b='btnPSeguinte';</script><span>Página 1 / 99999999999</span>", false},
        {"<script>var b='btnPSeguinte';</script><span>Página ١ / ٥</span>", false},
        {"<!-- btnPSeguinte --><p>Página 2 / 3</p>", true},
    };
    for (const auto& [extra, expected] : cases) {
        EXPECT_EQ(parse_historico_page(grid + extra).has_next, expected) << extra;
    }
}

TEST(HistoricoNonempty, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(nonempty(std::nullopt), std::nullopt);
    EXPECT_EQ(nonempty(""), std::nullopt);
    EXPECT_EQ(nonempty(" \u00A0\u3000\n"), std::nullopt);
    EXPECT_EQ(nonempty("\u00A0 a  b\u2003"), "a  b");
}

}  // namespace
}  // namespace citius::historico
