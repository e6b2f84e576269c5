// The parties readers: the parties list, the detail page, the role and landline tests, and the
// combined readers against the fake portal.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "citius/client.h"
#include "citius/parties.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"

namespace {

using namespace citius::parties;
using fake_portal::FakePortal;
using fake_portal::Response;
namespace pp = fake_portal::processos_pages;
using std::nullopt;
using Opt = std::optional<std::string>;

// Wraps the items in ul#interv inside a full page, because the parser reads only that list (see
// PageWithoutTheList).
std::vector<TreeParty> parse_list(const std::string& items) {
    return parse_intervenientes_tree("<html><body><ul id=\"interv\">" + items + "</ul></body></html>");
}

// With a non-blank b or strong label, that label, stripped of colons and blanks, is the role, and
// the name is the folded text minus that label and a leading colon. Otherwise the folded text
// splits at its first colon. So "<b> : </b>Autor: Parte" folds to ": Autor: Parte", whose first
// colon leaves the role empty and the name "Autor: Parte".
TEST(ParseIntervSpan, LabelledAndColonForms) {
    struct Case {
        const char* inner;  // contents of one span.interv with id "p1"
        std::optional<std::pair<std::string, std::string>> role_name;
    };
    const Case cases[] = {
        {"Autor: Parte Um", {{"Autor", "Parte Um"}}},
        {"Parte Um", {{"", "Parte Um"}}},
        {":", nullopt},
        {" \u00a0 ", nullopt},
        {"Autor:", {{"Autor", ""}}},
        {"Autor : Parte: Dois", {{"Autor", "Parte: Dois"}}},  // first colon splits
        {"  Réu \n Um :  Parte\tTrês ", {{"Réu Um", "Parte Três"}}},
        {"<b>Mandatário:</b>Parte Dois", {{"Mandatário", "Parte Dois"}}},
        {"<b>Autor</b>: Parte Dois", {{"Autor", "Parte Dois"}}},  // leading colon stripped
        {"<strong>Ré ::</strong> Parte", {{"Ré", "Parte"}}},
        {"<i>x</i><strong>Ré</strong><b>Autor</b> Nome", {{"Ré", "xAutor Nome"}}},  // first of b/strong; text nodes join without blanks
        {"<b>Autor:</b>", {{"Autor", ""}}},
        // The role keeps its inner white space; the folded text no longer holds it, so the
        // name is the whole folded text.
        {"<b>Autor  Um</b> Parte", {{"Autor  Um", "Autor Um Parte"}}},
        {"<b>Autor\nUm:</b> Parte", {{"Autor\nUm", "Autor Um: Parte"}}},
        // An empty label falls back to the colon form.
        {"<b> : </b>Autor: Parte", {{"", "Autor: Parte"}}},
        {"<b> </b>Autor: Parte", {{"Autor", "Parte"}}},
        {"<b>:</b>", nullopt},
    };
    for (const Case& c : cases) {
        const auto parties = parse_list(std::string("<li><span class=\"interv\" id=\"p1\">") + c.inner + "</span></li>");
        // A missing role_name means the span yields no party. This happens only when both role and
        // name are empty, as with ":"; "Autor:" still gives a party with an empty name.
        if (!c.role_name) {
            EXPECT_TRUE(parties.empty()) << c.inner;
            continue;
        }
        ASSERT_EQ(parties.size(), 1u) << c.inner;
        EXPECT_EQ(parties[0].role, c.role_name->first) << c.inner;
        EXPECT_EQ(parties[0].name, c.role_name->second) << c.inner;
        EXPECT_EQ(parties[0].id, "p1");
    }
}

TEST(ParseIntervSpan, Ids) {
    // Ids are trimmed and percent-decoded, so " %31%2F2 " becomes "1/2". A blank or missing id
    // drops the party.
    EXPECT_EQ(parse_list("<li><span class=\"interv\" id=\" %31%2F2 \">Autor: A</span></li>").at(0).id, "1/2");
    EXPECT_TRUE(parse_list("<li><span class=\"interv\" id=\" \">Autor: A</span></li>").empty());
    EXPECT_TRUE(parse_list("<li><span class=\"interv\">Autor: A</span></li>").empty());
}

// Only class="interv" spans that are direct children of an li count, matched by exact class token
// ("big interv" counts; "intervX" and "Interv" do not). Inside a ul whose id equals "dependentes"
// in any case, parties take the li's latest earlier party as parent, or none if the list comes
// first. Other lists pass on the parent they were given.
TEST(ParseIntervenientesTree, NestingParentsAndWhatIsRead) {
    const std::string items =
        "<li><span class=\"interv\" id=\"a\">Autor: A</span>"
        "  <ul id=\"DEPENDENTES\"><li><span class=\"interv\" id=\"a1\">Mandatário: M1</span>"
        "      <ul id=\"dependentes\"><li><span class=\"interv\" id=\"a11\">Substabelecido: S</span></li></ul>"
        "  </li></ul>"
        "  <span class=\"interv\" id=\"a-after\">Autor: A2</span>"
        "</li>"
        "<li><ul id=\"dependentes\"><li><span class=\"interv\" id=\"orphan\">Mandatário: M2</span></li></ul>"
        "    <span class=\"interv\" id=\"r\">Réu: R</span>"
        "    <ul id=\"outros\"><li><span class=\"interv\" id=\"o1\">Testemunha: T</span></li></ul>"
        "    <ul><li><span class=\"interv\" id=\"o2\">Perito: P</span></li></ul>"
        "    <ul id=\"dependentes \"><li><span class=\"interv\" id=\"o3\">Perito: Q</span></li></ul>"
        "    <div><span class=\"interv\" id=\"deep\">Autor: not a child of the li</span></div>"
        "    <span class=\"intervX\" id=\"suffix\">Autor: X</span>"
        "    <span class=\"Interv\" id=\"capital\">Autor: Y</span>"
        "    <span class=\"big interv\" id=\"tokens\">Autor: Z</span>"
        "</li>"
        "<p><span class=\"interv\" id=\"not-li\">Autor: P</span></p>";
    const std::vector<TreeParty> expected = {
        {"a", "Autor", "A", nullopt},
        {"a1", "Mandatário", "M1", Opt("a")},
        {"a11", "Substabelecido", "S", Opt("a1")},
        {"a-after", "Autor", "A2", nullopt},
        {"orphan", "Mandatário", "M2", nullopt},  // the dependentes list came before any party
        {"r", "Réu", "R", nullopt},
        {"o1", "Testemunha", "T", nullopt},  // other lists keep the enclosing parent
        {"o2", "Perito", "P", nullopt},
        {"o3", "Perito", "Q", nullopt},  // "dependentes " with a blank is another id
        {"tokens", "Autor", "Z", nullopt},
    };
    EXPECT_EQ(parse_list(items), expected);

    // Under a dependentes list, other nested lists pass the parent on.
    const auto nested = parse_list(
        "<li><span class=\"interv\" id=\"a\">Autor: A</span><ul id=\"Dependentes\"><li>"
        "<ul id=\"x\"><li><span class=\"interv\" id=\"b\">Mandatário: B</span></li></ul></li></ul></li>");
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[1].parent_id, Opt("a"));
}

TEST(ParseIntervenientesTree, PageWithoutTheList) {
    // Without ul#interv, even well-formed interv spans are ignored.
    EXPECT_TRUE(parse_intervenientes_tree("<html><body><ul id=\"other\"><li><span class=\"interv\" "
                                          "id=\"a\">Autor: A</span></li></ul></body></html>")
                    .empty());
    EXPECT_TRUE(parse_intervenientes_tree("").empty());
}

// Wraps a body fragment in a full page for the detail parser.
std::string detail_page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

TEST(ParsePartyDetail, TaxId) {
    struct Case {
        const char* body;
        Opt tax_id;
    };
    const Case cases[] = {
        {"<p>NIF: 123456789</p>", Opt("123456789")},
        {"<p>nif123x</p>", Opt("123")},
        {"<p>Nif \u00a0:: :\t501 2</p>", Opt("501")},
        {"<td>NIF:</td><td> <b>501234567</b></td>", Opt("501234567")},  // across text nodes
        {"<p>NIF: PT123</p>", nullopt},
        {"<p>Número unificado 99</p><p>NIF: 123</p>", nullopt},  // "unificado" holds the first nif
        {"<p>NIF:</p>", nullopt},
        {"<p>Contribuinte 123</p>", nullopt},
        {"<p>NIF: \u0661\u0662</p>", nullopt},  // non-ASCII digits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_party_detail(detail_page(c.body)).tax_id, c.tax_id) << c.body;
    }
}

// Builds a two-cell row: an icon img in the first cell and the value markup in the second.
std::string row(const std::string& src, const std::string& value_cell) {
    return "<tr><td><img src=\"" + src + "\"></td><td>" + value_cell + "</td></tr>";
}

TEST(ParsePartyDetail, ContactTypes) {
    struct Case {
        const char* src;
        const char* value;
        const char* type;
    };
    const Case cases[] = {
        {"/img/EMail.gif", "not an address", "email"},
        {"/img/x.gif", "a@b.pt", "email"},
        {"/img/court.png", "a@b.pt", "email"},
        {"/img/Morada.png", "Rua X, Lisboa", "address"},
        {"/img/home.png", "Rua X", "address"},
        {"/img/court.png", "Campus de Justiça", "address"},
        {"/img/phone.png", "912 345 678", "mobile"},
        {"/img/telem.png", "21 234 5678", "mobile"},
        {"/img/mobile.png", "x", "mobile"},
        {"/img/www.png", "exemplo.pt", "website"},
        {"/img/web.png", "exemplo.pt", "website"},
        {"/img/x.png", "http://exemplo.pt", "website"},
        {"/img/x.png", "HTTP://exemplo.pt", "other"},
        {"/img/fax.png", "21 234 5678", "other"},
        {"/img/x.png", "21 234 5678", "landline"},
        {"/img/x.png", "www.exemplo.pt", "other"},  // only the source is tested for www
        {"/img/x.png", "912 345 678", "other"},
    };
    for (const Case& c : cases) {
        const PartyDetail d = parse_party_detail(detail_page("<table>" + row(c.src, c.value) + "</table>"));
        ASSERT_EQ(d.contacts.size(), 1u) << c.src << " " << c.value;
        // Every case yields exactly one contact, and none has a label.
        EXPECT_EQ(d.contacts[0], (PartyContact{c.type, c.value, nullopt})) << c.src << " " << c.value;
    }
}

TEST(ParsePartyDetail, RowsThatYieldNothingAndValueFolding) {
    // A row counts only if it has two cells, an img with a non-empty src in the first cell, and a
    // non-blank value. br adds no blank, while the newline after it folds to one. A mailto link in
    // the value cell gives its trimmed address as an email; any other link gives its trimmed text.
    const std::string table =
        "<table>"
        "<tr><td><img src=\"email.gif\"> a@b.pt</td></tr>"          // one cell
        "<tr><td>no icon</td><td>c@d.pt</td></tr>"                   // no img
        "<tr><td><img></td><td>c@d.pt</td></tr>"                     // no src
        "<tr><td><img src=\"\"></td><td>c@d.pt</td></tr>"            // empty src
        "<tr><td><img src=\"morada.gif\"></td><td>&nbsp;</td></tr>"  // empty value
        "<tr><td><span><img src=\"morada.gif\"></span></td><td> Rua  X,<br>\n Lisboa </td></tr>"
        "<tr><td><img src=\"x.gif\"></td><td><a href=\"mailto: e@f.pt \"></a></td></tr>"
        "<tr><td><img src=\"x.gif\"></td><td><a href=\"https://e.pt\"> Sítio </a></td></tr>"
        "</table>";
    const PartyDetail d = parse_party_detail(detail_page(table));
    const std::vector<PartyContact> expected = {
        {"address", "Rua X, Lisboa", nullopt},
        {"email", "e@f.pt", nullopt},
        {"other", "Sítio", nullopt},
    };
    EXPECT_EQ(d.contacts, expected);
    EXPECT_EQ(d.email, Opt("e@f.pt"));
}

TEST(ParsePartyDetail, LastEmailRowWinsAndMailtoFallback) {
    const PartyDetail two = parse_party_detail(detail_page(
        "<table>" + row("email.gif", "a@x.pt") + row("email.gif", "b@x.pt") + "</table><a href=\"mailto:c@x.pt\">c</a>"));
    // The email field takes the last email row. Because the table already has email rows, the
    // mailto link elsewhere on the page is not used.
    EXPECT_EQ(two.email, Opt("b@x.pt"));
    EXPECT_EQ(two.contacts, (std::vector<PartyContact>{{"email", "a@x.pt", nullopt}, {"email", "b@x.pt", nullopt}}));

    struct Case {
        const char* links;
        Opt email;
    };
    // With no email row, the first mailto link that has a non-empty address is used anywhere in
    // the page: its trimmed text if non-blank, otherwise the address. The result is also added as
    // an email contact. The "MAILTO:" prefix in capitals is not recognized.
    const Case cases[] = {
        {"<a href=\"mailto:a@x.pt\">Escritório A</a>", Opt("Escritório A")},
        {"<a href=\"mailto: a@x.pt \"> </a>", Opt("a@x.pt")},
        {"<a href=\"mailto:\"></a><a href=\"mailto:b@x.pt\"></a>", Opt("b@x.pt")},
        {"<a href=\"MAILTO:a@x.pt\"></a>", nullopt},
        {"<a href=\"https://x.pt\">a@x.pt</a>", nullopt},
        {"", nullopt},
    };
    for (const Case& c : cases) {
        const PartyDetail d =
            parse_party_detail(detail_page("<table>" + row("morada.gif", "Rua X") + "</table><p>" + c.links + "</p>"));
        EXPECT_EQ(d.email, c.email) << c.links;
        std::vector<PartyContact> expected = {{"address", "Rua X", nullopt}};
        if (c.email) expected.push_back({"email", *c.email, nullopt});
        EXPECT_EQ(d.contacts, expected) << c.links;
    }
}

// Same reader as in the other tests, here for the parties fixture directory.
std::string fixture(const char* name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/parties/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PortalPages, PartiesPage) {
    const std::vector<TreeParty> expected = {
        {"4410/1", "Autor", "Maria da Conceição Silva", nullopt},
        {"4410-M1", "Mandatário", "Dr. João Pereira", Opt("4410/1")},
        {"4410-M2", "Mandatário", "Dra. Ana Costa", Opt("4410/1")},
        {"4411", "Réu", "Construções Tejo, Lda.", nullopt},
        {"4411-M1", "Mandatário", "Dr. Rui Alves", Opt("4411")},
    };
    // Parent ids follow the page's dependentes nesting, and the order follows the page.
    EXPECT_EQ(parse_intervenientes_tree(fixture("intervenientes.html")), expected);
}

TEST(PortalPages, DetailPage) {
    // PartyDetail's fields are contacts in row order, then tax_id, then email.
    const PartyDetail expected = {
        {
            {"address", "Rua Augusta, 100, 2.º1100-053 Lisboa", nullopt},  // the line break joins nothing
            {"landline", "21 342 1234", nullopt},
            {"mobile", "912 345 678", nullopt},
            {"other", "21 342 1235", nullopt},
            {"email", "joao.pereira@advogados.pt", nullopt},
            {"website", "www.advogados.pt", nullopt},
        },
        Opt("203456789"),
        Opt("joao.pereira@advogados.pt"),
    };
    EXPECT_EQ(parse_party_detail(fixture("interveniente.html")), expected);
}

TEST(IsMandatarioRole, Cases) {
    struct Case {
        const char* role;
        bool expected;
    };
    // After trimming (nbsp included) and case-folding, the role must begin with "mandat", then an
    // a with or without a precomposed accent, then "rio". Anything may follow, as in "MANDATÁRIO
    // JUDICIAL" or "Mandatários".
    const Case cases[] = {
        {"Mandatário", true},
        {"MANDATÁRIO JUDICIAL", true},
        {"  mandatario\u00a0", true},
        {"Mandatários", true},
        {"MandatÀrio", true},
        {"Mandatãrio", true},
        {"Mandatária", false},  // feminine: the tenth letter is a
        {"Mandataria", false},
        {"Mandatari", false},
        {"Mandatório", false},
        {"Mandata\u0301rio", false},  // combining accent is not folded
        {"Autor", false},
        {"", false},
        {"O Mandatário", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_mandatario_role(c.role), c.expected) << c.role;
}

TEST(LooksLikeLandline, Cases) {
    struct Case {
        const char* value;
        bool expected;
    };
    // By these cases, digits are counted with blanks and punctuation ignored: there must be at
    // least nine, starting with 2. "+351 21 234 5678" fails because its first digit is 3, and "21
    // 234 567" fails with eight digits.
    const Case cases[] = {
        {"21 234 5678", true},  {"+351 21 234 5678", false}, {"(2)12-345-678", true},
        {"912 345 678", false}, {"234 567", false},          {"21 234 567", false},
        {"2123456789012", true}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_landline(c.value), c.expected) << c.value;
}

TEST(PartyContactJson, LabelOnlyWhenPresent) {
    // The "label" key is written only when the label is present.
    EXPECT_EQ(nlohmann::ordered_json(PartyContact{"email", "a@b.pt", nullopt}).dump(),
              R"({"type":"email","value":"a@b.pt"})");
    EXPECT_EQ(nlohmann::ordered_json(PartyContact{"other", "x", Opt("Escritório")}).dump(),
              R"({"type":"other","value":"x","label":"Escritório"})");
}

TEST(PageUrls, IdsArePercentEncoded) {
    // Both ids are percent-encoded, including /, space, + and &, and Á as its UTF-8 bytes %C3%81.
    // The origin is used exactly as given.
    EXPECT_EQ(intervenientes_url("https://h", "12/3 A", "Á+1"),
              "https://h/habilus/myhabilus/i.aspx?ID=12%2F3%20A&UNO=%C3%81%2B1");
    EXPECT_EQ(party_detail_url("http://127.0.0.1:8080", "p&1"), "http://127.0.0.1:8080/habilus/myhabilus/id.aspx?ID=p%261");
}

// A process whose ids need encoding, with two Mandatário parties under the Autor, a feminine
// role and a plural one under the Réu.
class Readers : public ::testing::Test {
protected:
    // M2 holds an upper-case repeat of an address and an address under a non-email icon. F's
    // feminine role is not a Mandatário role, and M3's detail page returns 500.
    void SetUp() override {
        pp::Site s;
        s.parties[{"P 1", "S/1"}] = {
            {"A", "Autor", "Parte A", {{"M1", "Mandatário", "Adv 1", {}}, {"M2", "Mandatário", "Adv 2", {}}}},
            {"R", "Réu", "Parte R", {{"F", "Mandatária", "Adv F", {}}, {"M3", "MANDATÁRIOS", "Adv 3", {}}}},
        };
        s.details["A"] = {"123456789", {{"/img/morada.gif", "Rua X"}}};
        s.details["M1"] = {std::nullopt, {{"/img/email.gif", "a@x.pt"}, {"/img/email.gif", "b@x.pt"}}};
        s.details["M2"] = {std::nullopt, {{"/img/email.gif", "A@X.PT"}, {"/img/x.gif", "c@x.pt"}}};
        s.details["R"] = {std::nullopt, {}};
        s.details["F"] = {std::nullopt, {{"/img/email.gif", "f@x.pt"}}};
        s.detail_replies["M3"] = Response::html("<p>erro</p>", 500);
        site = std::make_shared<pp::Site>(std::move(s));
        pp::serve(portal, site);
    }

    // Lists the method and target of every request in order, to prove which pages were fetched.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    static std::string detail(const std::string& id) { return "GET /habilus/myhabilus/id.aspx?ID=" + id; }

    FakePortal portal;
    std::shared_ptr<pp::Site> site;
    // Declared after portal, so member initialization creates the portal before its client.
    citius::client::CitiusClient client = portal.client();
    const std::string parties_target = "GET /habilus/myhabilus/i.aspx?ID=P%201&UNO=S%2F1";
};

TEST_F(Readers, MandatarioEmailsOnlyFetchMandatariosAndDropCaseDuplicates) {
    auto emails = fetch_mandatario_emails(client, "P 1", "S/1");
    ASSERT_TRUE(emails) << emails.error().message;
    // M1: the detail's e-mail (its last row) first; M2: A@X.PT is a@x.pt again; M3 fails silently.
    EXPECT_EQ(*emails, (std::vector<std::string>{"b@x.pt", "a@x.pt", "c@x.pt"}));
    EXPECT_EQ(targets(), (std::vector<std::string>{parties_target, detail("M1"), detail("M2"), detail("M3")}));
}

// Every party's detail is fetched in tree order. A failed detail, as for M3, leaves the party with
// no contacts, tax id or email instead of failing the whole read, and roles are kept as written.
TEST_F(Readers, PartiesFetchEveryDetailAndKeepFailedOnesEmpty) {
    auto parties = fetch_parties(client, "P 1", "S/1");
    ASSERT_TRUE(parties) << parties.error().message;
    using C = std::vector<PartyContact>;
    const std::vector<Party> expected = {
        {"Autor", "Parte A", Opt("123456789"), "A", nullopt, C{{"address", "Rua X", nullopt}}, nullopt},
        {"Mandatário", "Adv 1", nullopt, "M1", Opt("A"), C{{"email", "a@x.pt", nullopt}, {"email", "b@x.pt", nullopt}},
         Opt("b@x.pt")},
        {"Mandatário", "Adv 2", nullopt, "M2", Opt("A"), C{{"email", "A@X.PT", nullopt}, {"email", "c@x.pt", nullopt}},
         Opt("c@x.pt")},
        {"Réu", "Parte R", nullopt, "R", nullopt, C{}, nullopt},
        {"Mandatária", "Adv F", nullopt, "F", Opt("R"), C{{"email", "f@x.pt", nullopt}}, Opt("f@x.pt")},
        {"MANDATÁRIOS", "Adv 3", nullopt, "M3", Opt("R"), C{}, nullopt},
    };
    EXPECT_EQ(*parties, expected);
    EXPECT_EQ(targets(), (std::vector<std::string>{parties_target, detail("A"), detail("M1"), detail("M2"),
                                                   detail("R"), detail("F"), detail("M3")}));
}

// A non-2xx parties page fails both readers with the page name and full URL, and no detail page is
// requested. fetch_party_detail on its own reports M3's 500 the same way.
TEST_F(Readers, PageStatusErrors) {
    site->parties_replies[{"P 1", "S/1"}] = Response::html("<p>não encontrado</p>", 404);
    const std::string message =
        "i.aspx returned HTTP 404 at " + portal.origin() + "/habilus/myhabilus/i.aspx?ID=P%201&UNO=S%2F1";
    auto emails = fetch_mandatario_emails(client, "P 1", "S/1");
    ASSERT_FALSE(emails);
    EXPECT_EQ(emails.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(emails.error().message, message);
    auto parties = fetch_parties(client, "P 1", "S/1");
    ASSERT_FALSE(parties);
    EXPECT_EQ(parties.error().message, message);
    EXPECT_EQ(targets(), (std::vector<std::string>{parties_target, parties_target}));  // no detail page

    auto d = fetch_party_detail(client, "M3");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(d.error().message, "id.aspx returned HTTP 500 at " + portal.origin() + "/habilus/myhabilus/id.aspx?ID=M3");
}

TEST_F(Readers, PartiesPageWithoutTheListIsEmpty) {
    // For example the login page after an expired session.
    site->parties_replies[{"P 1", "S/1"}] =
        Response::html("<form><input name=\"txtUserName\"><input name=\"txtUserPass\"></form>");
    // A page without the list is a success with no parties and costs one request.
    auto parties = fetch_parties(client, "P 1", "S/1");
    ASSERT_TRUE(parties) << parties.error().message;
    EXPECT_TRUE(parties->empty());
    EXPECT_EQ(targets().size(), 1u);
}

}  // namespace
