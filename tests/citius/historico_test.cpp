/*
 * Tests the parser for the h.aspx movement history and the walk that pages through it.
 * parse_historico_page is fed a fixture file and inline HTML to check the rows it extracts and its
 * next-page decision, and nonempty is checked for trimming. walk_historico runs against a
 * FakePortal that serves pages built by case_pages. Those tests check which references it returns,
 * how many requests it sends, and the form it posts for the next page. They cover stopping at a
 * known reference, passing over rows already taken, the kMaxHistoricoPages bound, and how HTTP and
 * network failures end the walk or become errors.
 */
#include "citius/historico.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "citius/client.h"
#include "fake_portal/case_pages.h"

namespace citius::historico {
namespace {

// Reads a whole fixture in binary, so the bytes reach the parser without newline translation; a
// file that cannot be opened yields an empty string.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/case/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HistoricoParse, GridRowsCellsAndTokens) {
    const HistoricoPage page = parse_historico_page(read_fixture("h_rows.html"));
    // Missing optional columns come back as nullopt, while an empty name cell stays an empty
    // string; the fourth row shows a row with an ISO date and no timestamp.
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
    // The header row is recognised whatever its letter case ("dAtA") and is not returned as a row.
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
    // The grid is empty, so only the trailing markup decides has_next.
    const std::string grid = "<table id=dgHist></table>";
    // A real control named or with id btnPSeguinte is enough. The token found elsewhere, such as
    // in a script or comment, counts only with a "Página n / m" counter where n < m. Both the
    // token and the accented word must match exactly. Tags and white space may sit between the
    // counter's parts, and non-ASCII digits are not read as numbers.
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
        // Streaming extra into the assertion labels a failure with the markup under test.
        EXPECT_EQ(parse_historico_page(grid + extra).has_next, expected) << extra;
    }
}

TEST(HistoricoNonempty, TrimsUnicodeWhiteSpace) {
    // Absent, empty and all-white-space text all give nullopt; otherwise Unicode white space is
    // trimmed at both ends while inner spaces are kept.
    EXPECT_EQ(nonempty(std::nullopt), std::nullopt);
    EXPECT_EQ(nonempty(""), std::nullopt);
    EXPECT_EQ(nonempty(" \u00A0\u3000\n"), std::nullopt);
    EXPECT_EQ(nonempty("\u00A0 a  b\u2003"), "a  b");
}

using fake_portal::FakePortal;
using fake_portal::Pairs;
using fake_portal::Response;
namespace pages = fake_portal::case_pages;

// Lists the reference column of each row in order, for comparing walks by reference alone.
std::vector<std::string> references(const std::vector<HistoricoRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.reference);
    return out;
}

// Builds consecutive numbers as strings, e.g. refs(100, 5) gives "100" through "104".
std::vector<std::string> refs(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(std::to_string(first + i));
    return out;
}

// Flattens the parts in order into one list.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Three pages of five rows: 100-104, 200-204, 300-304.
std::vector<std::string> three_pages() {
    // Only the third page is built with false, so the walk sees it as the last.
    return {pages::history_page(pages::numbered_rows(100, 5), 0, true),
            pages::history_page(pages::numbered_rows(200, 5), 1, true),
            pages::history_page(pages::numbered_rows(300, 5), 2, false)};
}

std::vector<std::string> methods(const FakePortal& portal) {
    // Records each request the portal received as "METHOD target", in arrival order.
    std::vector<std::string> out;
    for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// The first page is fetched by GET and every later page by POST to the same URL. ID "1/2" and UNO
// "U 1" are percent-encoded in the query, the slash as %2F and the space as %20.
const std::string kFirst = "GET /habilus/myhabilus/h.aspx?ID=1%2F2&UNO=U%201";
const std::string kNext = "POST /habilus/myhabilus/h.aspx?ID=1%2F2&UNO=U%201";

TEST(HistoricoWalk, StopsAtKnownReferenceOnSecondPage) {
    FakePortal portal;
    pages::serve_history(portal, three_pages());
    auto client = portal.client();
    // The walk stops at the first known reference it meets, 202 on the second page. It keeps 200
    // and 201 and never fetches the third page, so 301 is never reached.
    auto rows = walk_historico(client, "1/2", "U 1", {"202", "301"});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(references(*rows), concat({refs(100, 5), {"200", "201"}}));
    EXPECT_EQ(methods(portal), (std::vector<std::string>{kFirst, kNext}));
    // The next-page form of the first page: its hidden fields, page values and defaults.
    const Pairs expected_form = {
        {"__EVENTTARGET", ""},     {"__EVENTARGUMENT", ""},   {"__VIEWSTATE", "HVS0"},
        {"__VIEWSTATEGENERATOR", "HGEN"}, {"__EVENTVALIDATION", "HEV0"}, {"DrpPager", "20"},
        {"txtLID", "L0"},          {"txtFID", "F0"},          {"pindex", "0"},
        {"pcount", "20"},          {"btnPSeguinte.x", "5"},   {"btnPSeguinte.y", "6"}};
    EXPECT_EQ(portal.requests().at(1).form, expected_form);
}

TEST(HistoricoWalk, EndsWhereThePortalEnds) {
    struct Case {
        const char* what;
        std::unordered_set<std::string> known;
        std::vector<std::string> expected;
        std::size_t requests;
    };
    // Known references must match byte for byte, so " 102" and "102 " stop nothing. A known first
    // row ends the walk with no rows after one request, and a known 104 ends it before the second
    // page is asked for.
    const Case cases[] = {
        {"no known references: every page", {}, concat({refs(100, 5), refs(200, 5), refs(300, 5)}), 3},
        {"known references compared byte for byte", {" 102", "102 "},
         concat({refs(100, 5), refs(200, 5), refs(300, 5)}), 3},
        {"first row known", {"100"}, {}, 1},
        {"last row of the first page known", {"104"}, refs(100, 4), 1},
    };
    for (const Case& c : cases) {
        FakePortal portal;
        pages::serve_history(portal, three_pages());
        auto client = portal.client();
        auto rows = walk_historico(client, "1/2", "U 1", c.known);
        ASSERT_TRUE(rows) << c.what << ": " << rows.error().message;
        EXPECT_EQ(references(*rows), c.expected) << c.what;
        EXPECT_EQ(portal.requests().size(), c.requests) << c.what;
    }
}

// Pages that show rows already taken: a movement that arrived during the walk shifts every
// row down one place, and pagers that repeat or wrap around.
TEST(HistoricoWalk, RowsAlreadyTakenArePassedOver) {
    struct Case {
        const char* what;
        std::vector<std::string> pages;
        std::unordered_set<std::string> known;
        std::vector<std::string> expected;
        std::size_t requests;
    };
    // Builds rows with a fixed date and name, so only the references differ between pages.
    auto rows = [](std::vector<std::string> references) {
        std::vector<pages::HistoryRow> out;
        for (auto& r : references) out.push_back({"1/1/2024", std::move(r), "a", {}});
        return out;
    };
    // 104 was pushed from the first page onto the second by a new movement.
    const std::vector<std::string> shifted = {
        pages::history_page(pages::numbered_rows(100, 5), 0, true),
        pages::history_page(rows({"104", "200", "201"}), 1, true),
        pages::history_page(rows({"300", "301", "302"}), 2, false)};
    // The expected counts show the walk ends once a page brings no row not already taken. In the
    // shifted case the repeated 104 is passed over and the walk goes on, and in the part-way case
    // 101 is skipped while 202 after it is kept.
    const Case cases[] = {
        {"shifted page: the walk goes on, each movement once", shifted, {},
         concat({refs(100, 5), {"200", "201"}, refs(300, 3)}), 3},
        {"shifted page, then a known reference", shifted, {"201"},
         concat({refs(100, 5), {"200"}}), 2},
        {"a row taken before, part-way down a page",
         {pages::history_page(pages::numbered_rows(100, 3), 0, true),
          pages::history_page(rows({"200", "201", "101", "202"}), 1, false)},
         {}, concat({refs(100, 3), refs(200, 3)}), 2},
        {"pager answers the same page for ever",
         {pages::history_page(pages::numbered_rows(100, 3), 0, true)}, {}, refs(100, 3), 2},
        {"pager wraps around to the first page",
         {pages::history_page(pages::numbered_rows(100, 3), 0, true),
          pages::history_page(pages::numbered_rows(200, 3), 1, true)},
         {}, concat({refs(100, 3), refs(200, 3)}), 3},
    };
    for (const Case& c : cases) {
        FakePortal portal;
        // Every case is served with the wrapping pager that the last two cases rely on.
        pages::serve_history(portal, c.pages, pages::Pager::Wrap);
        auto client = portal.client();
        auto walked = walk_historico(client, "1/2", "U 1", c.known);
        ASSERT_TRUE(walked) << c.what << ": " << walked.error().message;
        EXPECT_EQ(references(*walked), c.expected) << c.what;
        EXPECT_EQ(portal.requests().size(), c.requests) << c.what;
    }
}

TEST(HistoricoWalk, EndlessPagerFailsAfterTheBound) {
    FakePortal portal;
    // Each POST answers a new page with one fresh row and a next-page link, so no row ever repeats
    // and only the page bound can end the walk.
    portal.on("GET", std::string(pages::kHistoryPath),
              Response::html(pages::history_page(pages::numbered_rows(0, 1), 0, true)));
    portal.on("POST", std::string(pages::kHistoryPath), [](const fake_portal::Request& r) {
        // The next index comes from the posted pindex, or from 0 when the field is absent.
        const int index = std::stoi(r.field("pindex").value_or("0")) + 1;
        return Response::html(pages::history_page(pages::numbered_rows(index, 1), index, true));
    });
    auto client = portal.client();
    auto rows = walk_historico(client, "1", "2", {});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(rows.error().message, "h.aspx still offers a next page after 5000 pages at " +
                                        portal.origin() + "/habilus/myhabilus/h.aspx?ID=1&UNO=2");
    // The bound counts every request, including the first GET.
    EXPECT_EQ(portal.requests().size(), kMaxHistoricoPages);
}

TEST(HistoricoWalk, Failures) {
    struct Case {
        const char* what;
        Response first;
        std::optional<Response> next;
        bool ok;
        std::string message;  // the error's message, or the result's references joined
    };
    const std::string page0 = pages::history_page(pages::numbered_rows(100, 2), 0, true);
    // A failed first page is an error naming the URL. A login page or a 500 error page in place of
    // a later page ends the walk with the rows already taken. A broken POST reply becomes a
    // Network error.
    const Case cases[] = {
        {"first page 500", Response::html(page0, 500), std::nullopt, false,
         "h.aspx returned HTTP 500 at {origin}/habilus/myhabilus/h.aspx?ID=1&UNO=2"},
        {"next page is the login page", Response::html(page0),
         Response::html("<html><body><input name=txtUserName><input name=txtUserPass></body></html>"),
         true, "100 101"},
        {"next page answers 500 with an error page", Response::html(page0),
         Response::html(pages::erro_page(), 500), true, "100 101"},
        {"next-page post breaks off", Response::html(page0), pages::broken_reply(), false,
         "network error: "},
    };
    for (const Case& c : cases) {
        FakePortal portal;
        portal.on("GET", std::string(pages::kHistoryPath), c.first);
        if (c.next) portal.on("POST", std::string(pages::kHistoryPath), *c.next);
        auto client = portal.client();
        auto rows = walk_historico(client, "1", "2", {});
        ASSERT_EQ(rows.has_value(), c.ok) << c.what;
        if (c.ok) {
            std::string joined;
            for (const auto& r : references(*rows)) joined += (joined.empty() ? "" : " ") + r;
            EXPECT_EQ(joined, c.message) << c.what;
        } else {
            std::string expected = c.message;
            // The portal's origin is known only at run time, so "{origin}" (8 characters) is
            // replaced with it before comparing.
            if (auto at = expected.find("{origin}"); at != std::string::npos) {
                expected.replace(at, 8, portal.origin());
                EXPECT_EQ(rows.error().message, expected) << c.what;
            } else {
                // Without the placeholder, only the code and the message prefix are checked, since
                // the rest of the message comes from the transport.
                EXPECT_EQ(rows.error().code, CitiusErrorCode::Network) << c.what;
                EXPECT_TRUE(rows.error().message.starts_with(expected)) << rows.error().message;
            }
        }
    }
}

TEST(HistoricoNextPage, PageValuesAndDefaults) {
    FakePortal portal;
    // The portal answers 404, and post_next_page still returns success with that status instead of
    // an error.
    portal.on("POST", "/h", Response::html("ok", 404));
    auto client = portal.client();
    // Values are sent as written, spaces included. The first txtLID, which has no value, wins over
    // the later one. An empty pcount stays empty, and fields absent from the page are sent as
    // empty strings.
    const std::string page =
        "<form><input name=__VIEWSTATE value=' v s '><input name=DrpPager value=50>"
        "<input name=txtLID><input name=txtLID value=late><input name=pcount value=''>"
        "<input name=pindex value=3></form>";
    auto reply = post_next_page(client, portal.origin() + "/h", page);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    const Pairs expected = {
        {"__EVENTTARGET", ""},       {"__EVENTARGUMENT", ""},   {"__VIEWSTATE", " v s "},
        {"__VIEWSTATEGENERATOR", ""}, {"__EVENTVALIDATION", ""}, {"DrpPager", "50"},
        {"txtLID", ""},              {"txtFID", ""},            {"pindex", "3"},
        {"pcount", ""},              {"btnPSeguinte.x", "5"},   {"btnPSeguinte.y", "6"}};
    // The form fields go out in a fixed order whatever order the page lists them in.
    EXPECT_EQ(portal.requests().at(0).form, expected);
}

}  // namespace
}  // namespace citius::historico
