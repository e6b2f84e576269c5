/*
 * Tests the reader for the unread-notifications grid. parse_notifications_grid makes one
 * NotificationRow for each span whose id ends in _IdDoc and reads the other fields by ids that
 * share that span's prefix. fetch_unread_notifications makes a single GET for the unread list
 * (Lidas=0) and parses the reply. text_by_id and the row's JSON form are also checked on their
 * own.
 */
#include "citius/notifications.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "citius/client.h"
#include "citius/html.h"
#include "fake_portal/case_pages.h"

namespace citius::notifications {
namespace {

// Unlike the selector test's fixture reader, this one does not check for an empty result. A
// missing file gives an empty string, which parses to no rows.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/case/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NotificationsGrid, RowsInPageOrder) {
    const std::vector<NotificationRow> rows =
        parse_notifications_grid(read_fixture("notifications.html"));
    const std::vector<NotificationRow> expected = {
        // Only processo and referencia are folded; the other texts are trimmed only.
        {"Tribunal", "12-03-2024\n        10:15", "Notificação  por via electrónica",
         "Comarca de Lisboa", "Juízo Central Cível", "1234/20.0T8LSB", "Ação Comum",
         "12345 678"},
        // The unOrg element sits in a div, not directly in a td: no processo.
        {"", "13-03-2024", "", "", "Juízo Local", "", "", "555"},
        // Two spans with one id: two rows, both read from the first elements of their ids.
        {"", "", "A", "", "", "", "", "1"},
        {"", "", "A", "", "", "", "", "1"},
        // The bare suffix gives the empty prefix.
        {"", "", "bare", "", "", "", "", "42"},
        // Ids with a quote and a backslash are found by exact comparison.
        {"", "", "quoted", "", "", "", "", "43"},
    };
    // Rows are compared as whole structs in page order. Their fields run origem, dataElaboracao,
    // acto, tribunal, unOrg, processo, especie, referencia, as the JSON test shows.
    EXPECT_EQ(rows, expected);
}

TEST(NotificationsGrid, PagesWithoutRows) {
    // None of these produce rows: empty input, a page with no _IdDoc span, spans whose text is
    // only blanks or nbsp, and ids that are exactly "IdDoc" or end in "_IdDocs".
    for (const char* html : {"", "<html><body><form id=login></form></body></html>",
                             "<span id=x_IdDoc></span><span id=y_IdDoc>\n \u00A0</span>",
                             "<span id=IdDoc>1</span><span id=x_IdDocs>2</span>"}) {
        EXPECT_TRUE(parse_notifications_grid(html).empty()) << html;
    }
}

// processo comes from the first non-blank td that follows the td directly holding
// p_DescricaoUnidadeOrganica. If there is no such td, or the element is not a direct child of a
// td, processo is empty.
TEST(NotificationsGrid, ProcessoCellSiblingWalk) {
    struct Case {
        const char* what;
        const char* row;
        const char* processo;
    };
    const Case cases[] = {
        {"next td holds the number", "<td><b id=p_DescricaoUnidadeOrganica>U</b></td><td> 1/20 </td>",
         "1/20"},
        {"blank tds skipped, inner space folded",
         "<td><b id=p_DescricaoUnidadeOrganica>U</b></td><td> </td><td>&nbsp;</td>"
         "<td>  12 /\n 20 </td><td>later</td>",
         "12 / 20"},
        {"no td after the cell", "<td><b id=p_DescricaoUnidadeOrganica>U</b></td>", ""},
        {"only earlier tds", "<td>before</td><td><b id=p_DescricaoUnidadeOrganica>U</b></td>", ""},
        {"parent is not a td", "<td><i><b id=p_DescricaoUnidadeOrganica>U</b></i></td><td>1</td>",
         ""},
        {"no unOrg element", "<td>U</td><td>1</td>", ""},
    };
    for (const Case& c : cases) {
        // The second row's p_IdDoc span ensures exactly one notification, whose fields share the
        // prefix "p".
        const std::string html = std::string("<table><tr>") + c.row +
                                 "</tr><tr><td><span id=p_IdDoc>9</span></td></tr></table>";
        const auto rows = parse_notifications_grid(html);
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].processo, c.processo) << c.what;
    }
}

// Ids compare exactly and case-sensitively, and the first element with the id wins. Text is
// trimmed, but inner spaces are kept ("x  y"). An empty element gives "", while a missing id or an
// empty id gives nullopt.
TEST(NotificationsTextById, ExactIdTrimmedText) {
    const auto doc = html::Document::parse(
        "<p id='a\"b\\c'> x  y </p><p id=e></p><p id=a>first</p><div id=a>second</div>");
    EXPECT_EQ(text_by_id(doc, "a\"b\\c"), "x  y");
    EXPECT_EQ(text_by_id(doc, "e"), "");
    EXPECT_EQ(text_by_id(doc, "a"), "first");
    EXPECT_EQ(text_by_id(doc, "A"), std::nullopt);
    EXPECT_EQ(text_by_id(doc, ""), std::nullopt);
}

TEST(NotificationsJson, EightKeysInOrderNoneLeftOut) {
    // All eight keys are always written, in fixed order, even when a value is an empty string.
    nlohmann::ordered_json j = NotificationRow{"", "d", "a", "t", "u", "p", "e", "r"};
    EXPECT_EQ(j.dump(),
              R"({"origem":"","dataElaboracao":"d","acto":"a","tribunal":"t","unOrg":"u",)"
              R"("processo":"p","especie":"e","referencia":"r"})");
}

using fake_portal::FakePortal;
using fake_portal::Response;
namespace pages = fake_portal::case_pages;

// Both replies parse successfully; a page without the grid gives 0 rows, not an error. Each case
// must cost exactly one request, to the unread list.
TEST(NotificationsFetch, OneRequestForTheUnreadGrid) {
    struct Case {
        const char* what;
        Response reply;
        std::size_t rows;
    };
    const Case cases[] = {
        {"grid", Response::html(pages::notifications_grid(3)), 3},
        {"login page without the grid", Response::html("<form><input name=txtUserName></form>"), 0},
    };
    for (const Case& c : cases) {
        FakePortal portal;
        portal.on("GET", std::string(pages::kNotificationsPath), c.reply);
        auto client = portal.client();
        auto rows = fetch_unread_notifications(client);
        ASSERT_TRUE(rows) << c.what << ": " << rows.error().message;
        EXPECT_EQ(rows->size(), c.rows) << c.what;
        const auto requests = portal.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].method + " " + requests[0].target,
                  "GET /habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");
    }
    FakePortal portal;
    portal.on("GET", std::string(pages::kNotificationsPath), Response::html(pages::notifications_grid(2)));
    auto client = portal.client();
    auto rows = fetch_unread_notifications(client);
    ASSERT_TRUE(rows);
    // Checks the field values of index 1 in a generated two-row grid.
    EXPECT_EQ(rows->at(1), (NotificationRow{"Tribunal", "12-03-2024", "Notificação", "Comarca de Lisboa",
                                            "Juízo Local", "1/24.0T8LSB", "Ação Comum", "100001"}));
}

// A non-2xx status fails even when the body holds a valid grid. The message names the page and the
// full URL that was requested.
TEST(NotificationsFetch, StatusOutside2xxFails) {
    FakePortal portal;
    portal.on("GET", std::string(pages::kNotificationsPath),
              Response::html(pages::notifications_grid(1), 500));
    auto client = portal.client();
    auto rows = fetch_unread_notifications(client);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(rows.error().message, "NotCitIndex.aspx returned HTTP 500 at " + portal.origin() +
                                        "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");
}

}  // namespace
}  // namespace citius::notifications
