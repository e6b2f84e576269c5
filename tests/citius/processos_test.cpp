// The Processos tree: labels, span ids, and the two walks against the fake portal.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "citius/client.h"
#include "citius/processos.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"

namespace {

using citius::CitiusErrorCode;
using citius::processos::ProcessRef;
using fake_portal::FakePortal;
using fake_portal::Request;
using fake_portal::Response;
namespace pp = fake_portal::processos_pages;

using citius::processos::court_case_number_from_label;
using citius::processos::parse_tree_spans;
using citius::processos::TreeSpan;

// Each label is trimmed of blanks (spaces, tabs and U+00A0), cut before its first " - " and
// trimmed again. A hyphen counts as a separator only with a blank on each side, so "X-Y" stays
// whole. An empty or all-blank label gives an empty number.
TEST(CourtCaseNumberFromLabel, Cases) {
    struct Case {
        const char* label;
        const char* number;
    };
    // Trace of the double-blank row: "1/20  -  X" has " - " starting at its second space, which
    // leaves "1/20 " before the cut; the second trim turns that into "1/20".
    const Case cases[] = {
        {"1234/20.0T8LSB - Acção de processo comum", "1234/20.0T8LSB"},
        {"  \u00a01234/20.0T8LSB - Acção \t", "1234/20.0T8LSB"},
        {"  1234/20.0T8LSB  ", "1234/20.0T8LSB"},
        {"1234/20.0T8LSB-Acção", "1234/20.0T8LSB-Acção"},  // hyphen without blanks
        {"1/20 - Execução - Ordinária", "1/20"},
        {"1/20  -  X", "1/20"},  // the first " - " is inside the blank run; the rest is trimmed
        {" - Sem número", "- Sem número"},  // trimmed first, so no " - " is left
        {"", ""},
        {" \u00a0\t", ""},
    };
    for (const Case& c : cases) {
        // Each label is streamed into the failure message, so a failing row names itself.
        EXPECT_EQ(court_case_number_from_label(c.label), c.number) << c.label;
    }
}

// Span ids are trimmed of blanks, U+00A0 included, and then percent-decoded. "%XX" with hex digits
// of either case becomes one byte, a malformed escape stays as written, and '+' is not turned into
// a space. The decoded bytes are read as UTF-8, with invalid sequences replaced by U+FFFD. A span
// whose id is missing, empty or all blank yields no entry at all.
TEST(ParseTreeSpans, IdsAreTrimmedThenPercentDecoded) {
    struct Case {
        const char* id_attr;  // nullptr: no id attribute
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {" %31%32 ", {"12"}},
        {"%41%2B", {"A+"}},
        {"%41%2b", {"A+"}},
        {"a+b", {"a+b"}},            // plus stays a plus
        {"50%", {"50%"}},            // percent without two hex digits stays
        {"%4", {"%4"}},
        {"%zz%4g1", {"%zz%4g1"}},
        {"%C3%A7", {"ç"}},
        {"x%FFy", {"x\xEF\xBF\xBDy"}},  // invalid UTF-8 becomes U+FFFD
        {"%20 7 %20", {"  7  "}},    // decoded blanks are not trimmed again
        {" \u00a0 ", {}},            // all blank
        {"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        // Builds a single span of class "court" and adds the id attribute only when the row gives
        // one.
        std::string html = "<span class=\"court\"";
        if (c.id_attr) html += std::string(" id=\"") + c.id_attr + "\"";
        html += ">Tribunal</span>";
        std::vector<std::string> ids;
        // Only the ids are kept, so an id that is dropped shows up as an empty vector and not as
        // an empty string.
        for (const TreeSpan& s : parse_tree_spans(html, "court")) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids) << html;
    }
}

// Only span elements whose class list has the exact, case-sensitive token are selected, in
// document order. Their text includes nested elements, has &nbsp; decoded and its edges trimmed,
// and keeps inner white space as it is. A selector that does not parse and an empty document both
// give an empty result, not an error.
TEST(ParseTreeSpans, SelectsByClassInDocumentOrderWithElementText) {
    const std::string fragment =
        "<div><span class=\"section\" id=\"s1\"> Juízo Central <b>Cível</b>&nbsp;</span></div>"
        "<span class=\"court\" id=\"c1\">not a section</span>"
        "<span class=\"x section y\" id=\"s2\">Juízo  de\nExecução</span>"
        "<span class=\"Section\" id=\"s3\">wrong case</span>"
        "<span class=\"sections\" id=\"s4\">longer class</span>"
        "<p class=\"section\" id=\"s5\">not a span</p>";
    const std::vector<TreeSpan> expected = {
        {"s1", "Juízo Central Cível"},
        {"s2", "Juízo  de\nExecução"},  // inner white space kept
    };
    EXPECT_EQ(parse_tree_spans(fragment, "section"), expected);
    EXPECT_EQ(parse_tree_spans(fragment, "court"), (std::vector<TreeSpan>{{"c1", "not a section"}}));
    EXPECT_TRUE(parse_tree_spans(fragment, "sec\"tion").empty());  // selector does not parse
    EXPECT_TRUE(parse_tree_spans("", "section").empty());
}

// "METHOD target field=value&..." for each recorded request, form values decoded.
std::vector<std::string> trace(const FakePortal& portal) {
    // One line per request, in the order the portal received them.
    std::vector<std::string> out;
    for (const Request& r : portal.requests()) {
        std::string line = r.method + " " + r.target;
        for (std::size_t i = 0; i < r.form.size(); ++i) {
            // The first field follows a space and the rest follow '&'. Values are not re-encoded,
            // so a decoded id such as "C 1" appears with its literal space.
            line += (i == 0 ? " " : "&") + r.form[i].first + "=" + r.form[i].second;
        }
        out.push_back(line);
    }
    return out;
}

// Both walks open the Processos page with this GET before anything else.
const std::string kGet = "GET /habilus/myhabilus/myhabilus.aspx";
// The trailing space lets the helpers below append the form fields directly, matching what trace()
// builds.
const std::string kTree = "POST /habilus/Ajax/TreeElements.ashx ";
// Listing sends an empty text with chkM=False. The search helpers send the searched text with
// chkM=True. Field order matters because the traces are compared as exact strings.
std::string list_court(const std::string& c) {
    return kTree + "type=court&court=" + c + "&text=&chkPM=False&chkM=False&searchOption=1";
}
std::string list_section(const std::string& c, const std::string& s) {
    return kTree + "type=section&court=" + c + "&section=" + s + "&text=&chkPM=False&chkM=False&searchOption=1";
}
std::string search_court(const std::string& c, const std::string& text) {
    return kTree + "type=court&court=" + c + "&text=" + text + "&chkPM=False&chkM=True&searchOption=1";
}
std::string search_section(const std::string& c, const std::string& s, const std::string& text) {
    return kTree + "type=section&court=" + c + "&section=" + s + "&text=" + text +
           "&chkPM=False&chkM=True&searchOption=1";
}

// A form with user-name and password inputs, served wherever a test needs the portal to answer
// with its login page.
const std::string kLoginPage =
    "<html><body><form><input name=\"txtUserName\"><input name=\"txtUserPass\" type=\"password\">"
    "</form></body></html>";

// Each test gets a fresh fake portal and a client bound to it.
class Walk : public ::testing::Test {
protected:
    // The fixture keeps a shared pointer to the site and passes the same pointer to pp::serve.
    // Calling serve again installs the new site on the same portal.
    void serve(pp::Site s) {
        site = std::make_shared<pp::Site>(std::move(s));
        pp::serve(portal, site);
    }
    FakePortal portal;
    std::shared_ptr<pp::Site> site;
    // The client is initialized from portal, which works only because portal is declared above it:
    // members are constructed in declaration order.
    citius::client::CitiusClient client = portal.client();
};

// Three courts that exercise the edge cases. The court id is percent-encoded, one process id has
// surrounding blanks, one section is empty, one court has no sections, and process P1 appears in
// two sections.
pp::Site list_site() {
    pp::Site s;
    s.courts = {
        {"C%201", "Tribunal 1",  // the decoded id "C 1" is what the requests carry
         {{"S1", "Juízo 1", {{"P1", "1/20.0T8LSB - A"}, {" P2 ", "2/20.0T8LSB - B"}}},
          {"S2", "Juízo 2", {}},
          {"S3", "Juízo 3", {{"P1", "1/20.0T8LSB - A"}}}}},
        {"C2", "Tribunal 2", {}},
        {"C3", "Tribunal 3", {{"S4", "Juízo 4", {{"P4", "4/21.1YRLSB - D"}}}}},
    };
    return s;
}

// Expected order: one GET, then for each court a court listing followed by one request per
// section. Every process is kept with the section it came from, and the trimmed id " P2 " comes
// back as "P2".
TEST_F(Walk, ListAsksForEveryCourtAndSectionInOrder) {
    serve(list_site());
    auto list = citius::processos::list_active_processes(client);
    ASSERT_TRUE(list) << list.error().message;
    const std::vector<ProcessRef> expected = {
        {"P1", "S1", "1/20.0T8LSB - A"},
        {"P2", "S1", "2/20.0T8LSB - B"},
        {"P1", "S3", "1/20.0T8LSB - A"},  // repeated as the tree repeats it
        {"P4", "S4", "4/21.1YRLSB - D"},
    };
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(trace(portal), (std::vector<std::string>{
                                 kGet,
                                 list_court("C 1"),
                                 list_section("C 1", "S1"),
                                 list_section("C 1", "S2"),
                                 list_section("C 1", "S3"),
                                 list_court("C2"),
                                 list_court("C3"),
                                 list_section("C3", "S4"),
                             }));
}

// The hook answers only the S2 section request with HTTP 500. The whole list fails, not just that
// section. The error names the status and the full tree URL at the portal's origin.
TEST_F(Walk, ListFailsWholeOnOneSectionError) {
    pp::Site s = list_site();
    s.tree_hook = [](const Request& r) -> std::optional<Response> {
        if (r.field("section") == "S2") return Response::html("oops", 500);
        return std::nullopt;
    };
    serve(std::move(s));
    auto list = citius::processos::list_active_processes(client);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(list.error().message,
              "TreeElements.ashx returned HTTP 500 at " + portal.origin() + "/habilus/Ajax/TreeElements.ashx");
    // The four requests are the GET, court "C 1", section S1 and section S2.
    EXPECT_EQ(trace(portal).size(), 4u);  // nothing asked after the failing section
}

// Two shapes of an expired session on the first GET: the login form served with status 500, and a
// redirect to a Login.aspx URL. Both walks must report InvalidCredentials with the same message.
TEST_F(Walk, ExpiredSessionOnTheProcessosPage) {
    struct Case {
        const char* what;
        Response page;
    };
    const Case cases[] = {
        {"login page served with 500", Response::html(kLoginPage, 500)},
        {"redirect to a Login.aspx URL", Response::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus")},
    };
    // Login.aspx itself answers with a page that has no login fields, so the redirect case is
    // still recognized when the page reached carries no login form.
    portal.on("GET", "/habilus/myhabilus/Login.aspx", Response::html("<p>elsewhere</p>"));
    for (const Case& c : cases) {
        // Each case registers its own answer for the Processos path.
        portal.on("GET", std::string(pp::kProcessosPath), c.page);
        // Clearing the record limits the check below to this case's requests.
        portal.clear_requests();
        auto list = citius::processos::list_active_processes(client);
        ASSERT_FALSE(list) << c.what;
        EXPECT_EQ(list.error().code, CitiusErrorCode::InvalidCredentials) << c.what;
        EXPECT_EQ(list.error().message, "session expired while opening Processos") << c.what;
        auto search = citius::processos::search_by_process_number(client, "1/20");
        ASSERT_FALSE(search) << c.what;
        EXPECT_EQ(search.error().message, "session expired while opening Processos") << c.what;
        // Only GETs were sent: neither walk posts the search form or asks for the tree after the
        // expired page.
        for (const std::string& line : trace(portal)) EXPECT_EQ(line.rfind("GET ", 0), 0u) << c.what << line;
    }
}

// The origin points at a port with nothing listening, so the first request fails to connect. Both
// walks hand back the Network error code instead of mapping it to another code.
TEST(WalkTransport, NetworkFailureIsPassedThrough) {
    citius::client::ClientSettings settings;
    settings.origin = "http://127.0.0.1:" + std::to_string(fake_portal::closed_port());
    auto client = citius::client::CitiusClient::create_for_testing(settings);
    ASSERT_TRUE(client);
    auto list = citius::processos::list_active_processes(*client);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, CitiusErrorCode::Network);
    auto search = citius::processos::search_by_process_number(*client, "1");
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().code, CitiusErrorCode::Network);
}

// The field-name prefix shared by every search-form field in the expected POST bodies.
const std::string P = std::string(pp::kFormPrefix);

// The 18 search fields with the seven read values.
std::string search_post(const std::vector<std::string>& read, const std::string& number,
                        const std::string& vs = "VS1") {
    // Fixed field order. chkM=on, rdbOpt=1 and btnGet.x/y=15/19 are constant, and txtFind carries
    // the number exactly as passed, blanks included. Indices into read: 0 chkPMCache, 1 chkMCache,
    // 2 rdbOptCache, 3 txtFindCache, 4 sh, 5 IDN, 6 UnO. VS1, GEN1 and EV1 are the default hidden
    // values the helper assumes for the page.
    return "POST /habilus/myhabilus/myhabilus.aspx appPath=/habilus&__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=" +
           vs + "&__VIEWSTATEGENERATOR=GEN1&__EVENTVALIDATION=EV1&" + P + "chkPMCache=" + read[0] + "&" + P +
           "chkM=on&" + P + "chkMCache=" + read[1] + "&" + P + "rdbOpt=1&" + P + "rdbOptCache=" + read[2] + "&" + P +
           "txtFindCache=" + read[3] + "&" + P + "txtFind=" + number + "&" + P + "btnGet.x=15&" + P +
           "btnGet.y=19&" + P + "sh=" + read[4] + "&" + P + "IDN=" + read[5] + "&" + P + "UnO=" + read[6];
}

// S1 holds "11/20.0T8LSB", which must not match "1/20.0T8LSB". S2 holds two matches, and S3 and
// court C2 hold more. Together they show that the first match wins and that the walk stops there.
pp::Site search_site() {
    pp::Site s;
    s.courts = {
        {"C1", "Tribunal 1",
         {{"S1", "Juízo 1", {{"P11", "11/20.0T8LSB - other number"}}},
          {"S2", "Juízo 2", {{"P1", "1/20.0T8LSB - Acção"}, {"P1b", "1/20.0T8LSB - second"}}},
          {"S3", "Juízo 3", {{"P1c", "1/20.0T8LSB - third"}}}}},
        {"C2", "Tribunal 2", {{"S4", "Juízo 4", {{"P2", "1/20.0T8LSB - other court"}}}}},
    };
    return s;
}

TEST_F(Walk, SearchStopsAtTheFirstMatch) {
    serve(search_site());
    // The number has surrounding blanks and a lower-case letter, yet it matches "1/20.0T8LSB -
    // Acção". Matching trims the input and ignores case against the number taken from each label.
    const std::string number = "  1/20.0t8lsb ";
    auto found = citius::processos::search_by_process_number(client, number);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    // P1 is the first match in walk order, so P1b, S3 and court C2 are never asked for.
    EXPECT_EQ(**found, (ProcessRef{"P1", "S2", "1/20.0T8LSB - Acção"}));
    EXPECT_EQ(trace(portal), (std::vector<std::string>{
                                 kGet,
                                 search_post({"False", "False", "1", "", "0", "0", "0"}, number),
                                 search_court("C1", number),
                                 search_section("C1", "S1", number),
                                 search_section("C1", "S2", number),
                             }));
}

// Hidden form values are sent back as the page holds them. Entities are decoded (x&amp;y becomes
// x&y), blanks are kept (" 7/19 "), and an empty value stays empty. An input with no value
// attribute falls back to the default "1". The view state is carried over byte for byte.
TEST_F(Walk, SearchPostsTheFormsCurrentValues) {
    pp::Site s = search_site();
    s.page.viewstate = "/wE+Pw==";
    s.page.form_html = "<input type=\"hidden\" name=\"" + P + "chkPMCache\" value=\"True\">"
                       "<input type=\"hidden\" name=\"" + P + "chkMCache\" value=\"\">"
                       "<input type=\"hidden\" name=\"" + P + "rdbOptCache\">"  // no value: default
                       "<input type=\"hidden\" name=\"" + P + "txtFindCache\" value=\" 7/19 \">"
                       "<input type=\"hidden\" name=\"" + P + "sh\" value=\"2\">"
                       "<input type=\"hidden\" name=\"" + P + "IDN\" value=\"x&amp;y\">"
                       "<input type=\"hidden\" name=\"" + P + "UnO\" value=\"\">";
    serve(std::move(s));
    auto found = citius::processos::search_by_process_number(client, "99/99");
    ASSERT_TRUE(found) << found.error().message;
    // A search that finds nothing succeeds with an empty optional, not an error.
    EXPECT_FALSE(found->has_value());
    const auto lines = trace(portal);
    ASSERT_EQ(lines.size(), 2u);  // no court in the reply: nothing more is asked
    EXPECT_EQ(lines[1], search_post({"True", "", "1", " 7/19 ", "2", "x&y", ""}, "99/99", "/wE+Pw=="));
}

TEST_F(Walk, SearchWithoutMatchTriesEveryProcess) {
    serve(search_site());
    // "1/20" is only a prefix of the labels' numbers "1/20.0T8LSB", and the whole number must
    // match, so nothing is found.
    auto found = citius::processos::search_by_process_number(client, "1/20");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->has_value());
    // Every court of the reply, every section: 1 GET, 1 POST, 2 courts, 4 sections.
    EXPECT_EQ(trace(portal).size(), 8u);
}

// The page fixture is served for both the GET and the POST, so the hidden fields and the tree's
// court list are read from that markup rather than from the fake page defaults.
TEST_F(Walk, SearchOnThePortalsPage) {
    // ORV_FIXTURES is the fixture directory passed in when the build compiles this file.
    std::ifstream in(std::string(ORV_FIXTURES) + "/processos/myhabilus.html", std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    pp::Site s;
    s.courts = {{"104", "Lisboa", {{"7", "Juízo Central Cível", {{"9981", "1234/24.0T8LSB - Acção de processo comum"}}}}}};
    serve(std::move(s));
    portal.on("GET", std::string(pp::kProcessosPath), Response::html(page.str()));
    portal.on("POST", std::string(pp::kProcessosPath), Response::html(page.str()));
    auto found = citius::processos::search_by_process_number(client, "1234/24.0T8LSB");
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, (ProcessRef{"9981", "7", "1234/24.0T8LSB - Acção de processo comum"}));
    const auto lines = trace(portal);
    ASSERT_EQ(lines.size(), 4u);  // the match is in the first court
    // The values the walk read from the fixture page include chkMCache=True, rdbOptCache=2 and an
    // empty txtFindCache.
    EXPECT_EQ(lines[1],
              "POST /habilus/myhabilus/myhabilus.aspx appPath=/habilus&__EVENTTARGET=&__EVENTARGUMENT=&"
              "__VIEWSTATE=/wEPDwUKMTY3NzQ0NzY0Nw9kFgJmD2QWAmYPZBYCAgMPZBYC&__VIEWSTATEGENERATOR=9B4C7E1A&"
              "__EVENTVALIDATION=/wEdAAh1x+Zq&" + P + "chkPMCache=False&" + P + "chkM=on&" + P + "chkMCache=True&" +
                  P + "rdbOpt=1&" + P + "rdbOptCache=2&" + P + "txtFindCache=&" + P + "txtFind=1234/24.0T8LSB&" + P +
                  "btnGet.x=15&" + P + "btnGet.y=19&" + P + "sh=0&" + P + "IDN=0&" + P + "UnO=0");
    EXPECT_EQ(lines[2], search_court("104", "1234/24.0T8LSB"));
}

// Four separate failures on one portal. Each block after the first clears the record and installs
// a fresh site, so each trace holds only that block's requests.
TEST_F(Walk, SearchFailures) {
    {
        pp::Site s = search_site();
        // An empty __VIEWSTATE is refused just like a missing one (next block). Only the GET is
        // sent and no POST follows.
        s.page.viewstate = "";
        serve(std::move(s));
        auto r = citius::processos::search_by_process_number(client, "1/20.0T8LSB");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse);
        EXPECT_EQ(r.error().message, "myhabilus.aspx missing __VIEWSTATE");
        EXPECT_EQ(trace(portal), std::vector<std::string>{kGet});
    }
    {
        portal.clear_requests();
        pp::Site s = search_site();
        s.page.viewstate.reset();
        serve(std::move(s));
        auto r = citius::processos::search_by_process_number(client, "1/20.0T8LSB");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "myhabilus.aspx missing __VIEWSTATE");
    }
    {
        portal.clear_requests();
        serve(search_site());
        // The POST is answered with the login form. This reports an expired session with a message
        // specific to the search step, after exactly the GET and the POST.
        portal.on("POST", std::string(pp::kProcessosPath), Response::html(kLoginPage));
        auto r = citius::processos::search_by_process_number(client, "1/20.0T8LSB");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, CitiusErrorCode::InvalidCredentials);
        EXPECT_EQ(r.error().message, "session expired during process search");
        EXPECT_EQ(trace(portal).size(), 2u);
    }
    {
        portal.clear_requests();
        pp::Site s = search_site();
        s.tree_hook = [](const Request& r) -> std::optional<Response> {
            // Every section request gets a 404, so the walk stops at the first one. The four
            // requests are the GET, the POST, court C1 and section S1.
            if (r.field("type") == "section") return Response::html("", 404);
            return std::nullopt;
        };
        serve(std::move(s));
        auto r = citius::processos::search_by_process_number(client, "1/20.0T8LSB");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "TreeElements.ashx returned HTTP 404 at " + portal.origin() + "/habilus/Ajax/TreeElements.ashx");
        EXPECT_EQ(trace(portal).size(), 4u);
    }
}

}  // namespace
