/*
 * Tests the case detail page, through three functions. parse_case_header turns a page's labelled
 * spans into a CaseHeader or a SkipReason. text_by_id reads one element's folded text.
 * fetch_case_header requests the detail page with encoded ids and maps the reply to a header, a
 * skip or an error. Page HTML comes from fixture files or is built by page_with, and the fetch
 * tests drive a FakePortal that records every request it answers.
 */
#include "citius/detail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "citius/client.h"
#include "citius/html.h"
#include "fake_portal/case_pages.h"

namespace citius::detail {
namespace {

// Reads a fixture under ORV_FIXTURES/case in binary mode. If the file cannot be opened, the stream
// yields nothing and the result is an empty string.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/case/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A detail page with one span per (id, inner HTML) pair.
std::string page_with(const std::vector<std::pair<std::string, std::string>>& spans) {
    // Each span sits in its own table row. Ids and inner HTML are pasted in unescaped, so inner
    // can carry entities such as &nbsp; or raw newlines for the folding checks.
    std::string html = "<html><body><table>";
    for (const auto& [id, inner] : spans) {
        html += "<tr><td><span id=\"" + id + "\">" + inner + "</span></td></tr>";
    }
    return html + "</table></body></html>";
}

// Records a non-fatal failure when the outcome is a SkipReason. It then returns a default
// CaseHeader, so the caller's field checks still run and report mismatches instead of
// dereferencing nothing.
CaseHeader header_of(const HeaderOutcome& outcome) {
    EXPECT_TRUE(std::holds_alternative<CaseHeader>(outcome));
    if (auto* h = std::get_if<CaseHeader>(&outcome)) return *h;
    return {};
}

// Whitespace inside the labels is folded to single spaces. The value comes back with a dot as
// decimal mark, and the day-first filing date becomes a UTC midnight ISO timestamp.
TEST(CaseHeaderParse, FullPageReadsEveryFieldFolded) {
    const CaseHeader h = header_of(parse_case_header(read_fixture("dp.html")));
    EXPECT_EQ(h.court, "Tribunal Judicial da Comarca de Lisboa");
    EXPECT_EQ(h.court_section, "Juízo Local Cível de Lisboa - Juiz 3");
    EXPECT_EQ(h.species, "Ação de Processo Comum");
    EXPECT_EQ(h.action_value, "1234567.89");
    EXPECT_EQ(h.filed_at, "2021-02-03T00:00:00.000Z");
}

TEST(CaseHeaderParse, ErrorLabelAndPresenceTest) {
    struct Case {
        const char* what;
        std::string html;
        HeaderOutcome expected;
    };
    // Every header span is filled. Cases built with `with` append to this list, so an added
    // lblError comes after the real fields in document order.
    const std::vector<std::pair<std::string, std::string>> filled = {
        {"lblTribunal", "T"}, {"lblNProcesso", "1/20"}, {"lblUnOrganica", "U"},
        {"lblEsp", "E"},      {"lblVal", "10"},         {"lblDA", "1/2/2020"}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto all = filled;
        all.insert(all.end(), extra.begin(), extra.end());
        return page_with(all);
    };
    // A non-blank error label, after folding, wins over everything, even a page with no header;
    // blank or empty labels are ignored. Without one, a header needs a court or a process number,
    // and either alone is enough. The process number itself never appears in CaseHeader. Dates
    // take / or - and are day first, so 1-2-2020 becomes 2020-02-01.
    const Case cases[] = {
        {"error label folded, other fields ignored",
         with({{"lblError", "  Processo\n      inexistente  "}}),
         SkipReason{"Processo inexistente"}},
        {"error label wins over a missing header",
         page_with({{"lblError", "Acesso negado"}}), SkipReason{"Acesso negado"}},
        {"blank error label ignored", with({{"lblError", " &nbsp;\n "}}),
         CaseHeader{"T", "U", "E", "10", "2020-02-01T00:00:00.000Z"}},
        {"empty error label ignored", with({{"lblError", ""}}),
         CaseHeader{"T", "U", "E", "10", "2020-02-01T00:00:00.000Z"}},
        {"process number without court",
         page_with({{"lblNProcesso", "1/20"}, {"lblEsp", "E"}, {"lblDA", "1-2-2020"}}),
         CaseHeader{std::nullopt, std::nullopt, "E", std::nullopt, "2020-02-01T00:00:00.000Z"}},
        {"court without process number", page_with({{"lblTribunal", "T"}}),
         CaseHeader{"T", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"neither", page_with({{"lblEsp", "E"}}),
         SkipReason{"case header missing tribunal and process number"}},
        {"both blank", page_with({{"lblTribunal", " "}, {"lblNProcesso", "\n"}}),
         SkipReason{"case header missing tribunal and process number"}},
        {"not html at all", "plain text", SkipReason{"case header missing tribunal and process number"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_case_header(c.html), c.expected) << c.what;
    }
}

// Grouping spaces (plain, U+00A0, U+202F) and the euro sign are dropped. When a comma is present
// it is the decimal mark and every dot is dropped as grouping, so 1,234.56 reads as 1.23456.
// Without a comma, one dot is the decimal mark, and two dots or a trailing bare exponent make the
// value nullopt.
TEST(CaseHeaderParse, ActionValueCleaning) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"€ 1.234.567,89", "1234567.89"},
        {"30 000,00 €", "30000.00"},
        {"30\u00A0000,00\u00A0€", "30000.00"},
        {"30\u202F000,00", "30000.00"},
        {"1234.5", "1234.5"},
        {"1500.00", "1500.00"},
        {"1e3", "1e3"},
        {"-2,5E-3", "-2.5E-3"},
        {"1.234.567", std::nullopt},
        {"1,234.56", "1.23456"},
        {"Valor: 1000", std::nullopt},
        {"-", std::nullopt},
        {",5", ".5"},
        {"5,", "5."},
        {"+.5", "+.5"},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"0x1A", std::nullopt},
        {"1..2", std::nullopt},
        {"€", std::nullopt},
        {"١٢٣", std::nullopt},  // non-ASCII digits
        {"inf", std::nullopt},
    };
    // Each page carries lblTribunal, so the outcome is always a header and only action_value
    // varies.
    for (const auto& [raw, expected] : cases) {
        const CaseHeader h =
            header_of(parse_case_header(page_with({{"lblTribunal", "T"}, {"lblVal", raw}})));
        EXPECT_EQ(h.action_value, expected) << raw;
    }
}

// Only day-first dates separated by / or - are read: 03/02/2021 is 3 February, giving 2021-02-03.
// ISO input and empty text both give nullopt.
TEST(CaseHeaderParse, FilingDate) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"03/02/2021", "2021-02-03T00:00:00.000Z"},
        {"3-2-2021", "2021-02-03T00:00:00.000Z"},
        {"2021-02-03", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        const CaseHeader h =
            header_of(parse_case_header(page_with({{"lblTribunal", "T"}, {"lblDA", raw}})));
        EXPECT_EQ(h.filed_at, expected) << raw;
    }
}

// Only the first element with the id counts. Its text, descendants included, is folded to single
// spaces and trimmed, and whitespace-only text is nullopt. An id containing a quote gives nullopt
// rather than a selector error.
TEST(CaseHeaderTextById, FirstElementFoldedOrNone) {
    const auto doc = html::Document::parse(
        "<p id=a> x <i>y</i>\n z </p><p id=a>second</p><p id=blank> </p>");
    EXPECT_EQ(text_by_id(doc, "a"), "x y z");
    EXPECT_EQ(text_by_id(doc, "blank"), std::nullopt);
    EXPECT_EQ(text_by_id(doc, "missing"), std::nullopt);
    EXPECT_EQ(text_by_id(doc, "bad\"id"), std::nullopt);
}

using fake_portal::FakePortal;
using fake_portal::Response;
namespace pages = fake_portal::case_pages;

// The ids are percent-encoded, with even the unreserved - escaped: 12/34 5 becomes 12%2F34%205 and
// AB-1 becomes AB%2D1. Exactly one GET is sent.
TEST(CaseHeaderFetch, EncodesIdsAndParsesTheReply) {
    FakePortal portal;
    portal.on("GET", std::string(pages::kDetailPath), Response::html(read_fixture("dp.html")));
    auto client = portal.client();
    auto outcome = fetch_case_header(client, "12/34 5", "AB-1");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(header_of(*outcome).action_value, "1234567.89");
    const auto requests = portal.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/habilus/myhabilus/dp.aspx?ID=12%2F34%205&UNO=AB%2D1");
}

// A page carrying an error label is a successful fetch whose value is the SkipReason, not a
// CitiusError.
TEST(CaseHeaderFetch, SkipReasonIsNoError) {
    FakePortal portal;
    portal.on("GET", std::string(pages::kDetailPath),
              Response::html(page_with({{"lblError", "Sem acesso"}})));
    auto client = portal.client();
    auto outcome = fetch_case_header(client, "1", "2");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, HeaderOutcome(SkipReason{"Sem acesso"}));
}

// The error page is detected before the status is judged. A redirect to it and a 500 showing its
// text both report a redirect to the error page. Any other non-2xx status, even on a valid header
// page, reports the HTTP code. The message ends with the final URL.
TEST(CaseHeaderFetch, FailuresErrorPageBeforeStatus) {
    struct Case {
        const char* what;
        Response reply;
        std::string expected_path;  // final URL's path
        const char* prefix;
    };
    const Case cases[] = {
        {"redirect to the error page", Response::redirect(std::string(pages::kErroPath)),
         std::string(pages::kErroPath), "dp.aspx redirected to error at "},
        {"500 showing the error text", Response::html(pages::erro_page(), 500),
         std::string(pages::kDetailPath), "dp.aspx redirected to error at "},
        {"404 that is no error page", Response::html("<p>Not here</p>", 404),
         std::string(pages::kDetailPath), "dp.aspx returned HTTP 404 at "},
        {"503 header page", Response::html(read_fixture("dp.html"), 503),
         std::string(pages::kDetailPath), "dp.aspx returned HTTP 503 at "},
    };
    for (const Case& c : cases) {
        FakePortal portal;
        pages::serve_erro(portal);
        portal.on("GET", std::string(pages::kDetailPath), c.reply);
        auto client = portal.client();
        auto outcome = fetch_case_header(client, "7", "8");
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error().code, CitiusErrorCode::UnexpectedResponse) << c.what;
        // Only the detail URL carries the ID/UNO query; after a redirect the final URL is the
        // error page with no query.
        const std::string query = c.expected_path == pages::kDetailPath ? "?ID=7&UNO=8" : "";
        EXPECT_EQ(outcome.error().message,
                  c.prefix + portal.origin() + c.expected_path + query)
            << c.what;
    }
}

// The origin is replaced by a local port from closed_port, so the request fails in transport. The
// client's Network code and "network error: " prefix come back unchanged.
TEST(CaseHeaderFetch, TransportFailurePassedOn) {
    FakePortal portal;
    auto settings = portal.settings();
    settings.origin = "http://127.0.0.1:" + std::to_string(fake_portal::closed_port());
    auto client = portal.client(settings);
    auto outcome = fetch_case_header(client, "1", "2");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, CitiusErrorCode::Network);
    EXPECT_TRUE(outcome.error().message.starts_with("network error: ")) << outcome.error().message;
}

}  // namespace
}  // namespace citius::detail
