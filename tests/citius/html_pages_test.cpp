// The text helpers and the page recognisers of the portal's pages.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "citius/html.h"

namespace citius::html {
namespace {

using Opt = std::optional<std::string>;

// Reads a fixture from ORV_FIXTURES/html in binary. A missing file yields an empty string, which
// the check reports by name.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/html/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// normalize_whitespace trims both ends and folds each inner run of blanks, tabs, newlines and
// no-break spaces into one space. A string made only of such characters becomes empty.
TEST(NormalizeWhitespace, FoldsUnicodeWhiteSpace) {
    EXPECT_EQ(normalize_whitespace("  a \t\n b\xC2\xA0 c  "), "a b c");
    EXPECT_EQ(normalize_whitespace("\xC2\xA0\xE3\x80\x80 "), "");
}

struct InputCase {
    const char* name;
    const char* page;
    const char* input;
    Opt expected;
};

class InputValueTable : public testing::TestWithParam<InputCase> {};

// input_value looks only at the first input whose name matches exactly. It gives that input's
// decoded value attribute, or nothing when the input has none or no input matches.
TEST_P(InputValueTable, FirstNamedInputsValue) {
    const Document doc = Document::parse(GetParam().page);
    EXPECT_EQ(input_value(doc, GetParam().input), GetParam().expected);
}

// The first matching input decides even when a later one has a value. Values keep their blanks, an
// empty value differs from no value, and only input elements whose name matches case for case are
// counted.
INSTANTIATE_TEST_SUITE_P(
    Html, InputValueTable,
    testing::Values(
        InputCase{"FirstWithoutValueWins",
                  "<input name=__VIEWSTATE><input name=__VIEWSTATE value=later>", "__VIEWSTATE",
                  std::nullopt},
        InputCase{"BlanksKept", "<input name=__VIEWSTATE value=' v '>", "__VIEWSTATE", " v "},
        InputCase{"EmptyValueIsAValue", "<input name=x value=''>", "x", ""},
        InputCase{"DecodedValue", "<input name=x value='a&amp;b'>", "x", "a&b"},
        InputCase{"NameIsCaseSensitive", "<input name=X value=1>", "x", std::nullopt},
        InputCase{"OnlyInputs", "<select name=x value=1></select>", "x", std::nullopt},
        InputCase{"NoSuchInput", "<p>x</p>", "x", std::nullopt},
        InputCase{"DollarNames", "<input name='ctl00$ctl00$Conteudo$txt' value=7>",
                  "ctl00$ctl00$Conteudo$txt", "7"},
        // the name goes into the selector unescaped, so a double quote breaks it
        InputCase{"QuoteInName", "<input name='a\"b' value=1>", "a\"b", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class PtDateTable : public testing::TestWithParam<std::pair<const char*, Opt>> {};

// pt_date_to_iso reads day, month and year: a one- or two-digit day and month, a four-digit year,
// and one separator, / or -, used twice. It writes the date at midnight UTC, so 5/3/2024 gives
// 2024-03-05T00:00:00.000Z.
TEST_P(PtDateTable, DayMonthYearToIso) {
    EXPECT_EQ(pt_date_to_iso(GetParam().first), GetParam().second) << GetParam().first;
}

// No calendar check is made: 31/02/2024 and 0/0/0000 are copied through. Blanks around the date
// are trimmed, the no-break space included. A blank inside the date, a time, a two-digit year,
// dots, mixed separators, empty or extra fields, a three-digit day and non-ASCII digits are all
// refused.
INSTANTIATE_TEST_SUITE_P(
    Html, PtDateTable,
    testing::Values(std::pair<const char*, Opt>{"5/3/2024", "2024-03-05T00:00:00.000Z"},
                    std::pair<const char*, Opt>{"05/03/2024", "2024-03-05T00:00:00.000Z"},
                    std::pair<const char*, Opt>{"05-03-2024", "2024-03-05T00:00:00.000Z"},
                    std::pair<const char*, Opt>{" \xC2\xA0" "5-3-2024\n ", "2024-03-05T00:00:00.000Z"},
                    std::pair<const char*, Opt>{"31/02/2024", "2024-02-31T00:00:00.000Z"},
                    std::pair<const char*, Opt>{"0/0/0000", "0000-00-00T00:00:00.000Z"},
                    std::pair<const char*, Opt>{"2024-03-05", std::nullopt},
                    std::pair<const char*, Opt>{"05/03/24", std::nullopt},
                    std::pair<const char*, Opt>{"05/03/2024 10:30", std::nullopt},
                    std::pair<const char*, Opt>{"5.3.2024", std::nullopt},
                    std::pair<const char*, Opt>{"05/03-2024", std::nullopt},
                    std::pair<const char*, Opt>{"1//2024", std::nullopt},
                    std::pair<const char*, Opt>{"1/2/3/2024", std::nullopt},
                    std::pair<const char*, Opt>{"0 5/03/2024", std::nullopt},
                    std::pair<const char*, Opt>{"123/03/2024", std::nullopt},
                    std::pair<const char*, Opt>{"\xD9\xA5/03/2024", std::nullopt},  // Arabic-Indic 5
                    std::pair<const char*, Opt>{"", std::nullopt}));

// parse_aspnet_fields reads the three hidden fields from raw HTML and keeps their blanks. A page
// without them gives empty strings rather than an error.
TEST(AspNetFields, ReadsTheThreeFieldsOrEmpty) {
    const AspNetFields f = parse_aspnet_fields(fixture("login.html"));
    EXPECT_EQ(f.viewstate, "/wEPDwUK+/=");
    EXPECT_EQ(f.viewstate_generator, "C2EE9ABB");
    EXPECT_EQ(f.event_validation, " ev&1 ");

    const AspNetFields none = parse_aspnet_fields("<form><input name=other value=1></form>");
    EXPECT_EQ(none.viewstate, "");
    EXPECT_EQ(none.viewstate_generator, "");
    EXPECT_EQ(none.event_validation, "");
}

struct ErroCase {
    const char* name;
    const char* html;
    const char* url;
    bool expected;
};

class ErroPageTable : public testing::TestWithParam<ErroCase> {};

// looks_like_erro_page is true when either the URL names the error page or the page's text holds
// one of its phrases.
TEST_P(ErroPageTable, ByUrlOrText) {
    EXPECT_EQ(looks_like_erro_page(GetParam().html, GetParam().url), GetParam().expected);
}

// The URL test ignores case and any query. The text tests fold ASCII case and work on raw bytes,
// so the title phrase or the sentence is found even inside bytes that are not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Html, ErroPageTable,
    testing::Values(
        ErroCase{"UrlAnyCase", "<p>ok</p>", "https://h/habilus/ERRO.ASPX", true},
        ErroCase{"UrlWithQuery", "<p>ok</p>", "https://h/habilus/Erro.aspx?aspxerrorpath=/x", true},
        ErroCase{"Title", "<title>CITIUS - Erro Inesperado</title>", "https://h/x.aspx", true},
        ErroCase{"SentenceCapitalised", "<p>N\xC3\xA3o foi poss\xC3\xADvel processar o pedido.</p>",
                 "https://h/x.aspx", true},
        ErroCase{"SentenceUnaccented", "NAO FOI POSSIVEL PROCESSAR O PEDIDO", "https://h/x", true},
        // accented capitals are not lower-cased
        ErroCase{"SentenceAccentedCapitals", "N\xC3\x83O FOI POSS\xC3\x8DVEL PROCESSAR O PEDIDO",
                 "https://h/x.aspx", false},
        // a document's raw bytes: invalid UTF-8 around the text changes nothing
        ErroCase{"RawBytes", "%PDF\xFF\xFE citius - ERRO inesperado \xC3", "https://h/a.aspx", true},
        ErroCase{"NormalPage", "<title>CITIUS - Processos</title>",
                 "https://h/habilus/myhabilus/Entrada.aspx", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- login page ----

TEST(LoginForm, ReadsTheHiddenFields) {
    // parse_login_form returns an expected-style result: the three hidden fields on success, or an
    // error carrying a code and a message.
    const auto form = parse_login_form(fixture("login.html"));
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->viewstate, "/wEPDwUK+/=");
    EXPECT_EQ(form->viewstate_generator, "C2EE9ABB");
    EXPECT_EQ(form->event_validation, " ev&1 ");
    EXPECT_FALSE(form->has_captcha);

    // An empty __VIEWSTATE value is enough for success; the other two fields then read as empty.
    const auto bare = parse_login_form("<input name=__VIEWSTATE value=''>");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->viewstate, "");
    EXPECT_EQ(bare->viewstate_generator, "");
    EXPECT_EQ(bare->event_validation, "");
}

TEST(LoginForm, MissingViewstateComesBeforeTheCaptchaTest) {
    // None of these pages yields a __VIEWSTATE value. One has no such input, one has it without a
    // value, and one carries the name only as an id. Each fails with the same message, the first
    // even though it shows a captcha.
    for (const char* page : {"<img src=captcha.jpg><input name=txtCaptcha>",
                             "<input name=__VIEWSTATE>", "<input id=__VIEWSTATE value=x>"}) {
        const auto form = parse_login_form(page);
        ASSERT_FALSE(form) << page;
        EXPECT_EQ(form.error().code, CitiusErrorCode::UnexpectedResponse);
        EXPECT_EQ(form.error().message, "login page missing __VIEWSTATE");
    }
}

struct CaptchaCase {
    const char* name;
    const char* body;  // added to a login form
    bool captcha;
};

class CaptchaTable : public testing::TestWithParam<CaptchaCase> {};

TEST_P(CaptchaTable, Detects) {
    // Every page carries a hidden __VIEWSTATE with a value, so parsing succeeds and only
    // has_captcha varies with the body.
    const std::string page =
        std::string("<form><input type=hidden name=__VIEWSTATE value=v>") + GetParam().body + "</form>";
    const auto form = parse_login_form(page);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->has_captcha, GetParam().captcha);
}

// Two tests decide has_captcha. The first is an input not typed exactly "hidden" whose name or id
// mentions captcha. The second is a raw-text marker: txtCaptcha, a captcha image source or id, the
// .jpg name, or the field name written without blanks around the equals sign. The word alone in
// text or in a class does not count.
INSTANTIATE_TEST_SUITE_P(
    Html, CaptchaTable,
    testing::Values(
        CaptchaCase{"None", "<input name=txtUserName>", false},
        // hidden inputs are passed over; "hidden" is compared byte for byte
        CaptchaCase{"HiddenInput", "<input type=hidden name=codeCaptchaX>", false},
        CaptchaCase{"HiddenCapitalised", "<input type=Hidden name=codeCaptchaX>", true},
        CaptchaCase{"HiddenUpperCase", "<input type=HIDDEN id=xcaptcha>", true},
        CaptchaCase{"EmptyType", "<input type='' name=codeCaptchaX>", true},
        CaptchaCase{"NoType", "<input name=codeCaptchaX>", true},
        CaptchaCase{"TextById", "<input type=text id=the_captcha>", true},
        CaptchaCase{"LaterVisibleInput",
                    "<input type=hidden name=aCaptcha><input type=text name=bCaptcha>", true},
        // the raw-text markers catch what the input test passes over
        CaptchaCase{"HiddenTxtCaptcha", "<input type=hidden name=txtCaptcha>", true},
        CaptchaCase{"ImageBySrc", "<img src='/img/Captcha.ashx?r=1'>", true},
        CaptchaCase{"ImageById", "<img id=imgcaptcha src=x.png>", true},
        CaptchaCase{"RawJpgInComment", "<!-- CAPTCHA.JPG -->", true},
        CaptchaCase{"RawFieldName", "<div data-x='1' NAME=\"CaptchaField\"></div>", true},
        CaptchaCase{"RawFieldNameWithBlanks", "<div name = \"captchafield\"></div>", false},
        CaptchaCase{"OnlyTheWord", "<p>captcha</p><div class=captcha></div>", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorMessageCase {
    const char* name;
    const char* html;
    Opt expected;
};

class LoginErrorTable : public testing::TestWithParam<ErrorMessageCase> {};

// login_error_message tries a fixed list of selectors in order, and within each selector the
// elements in document order. It gives the first element text that is non-empty after trimming.
TEST_P(LoginErrorTable, FirstNonEmptyTextBySelectorOrder) {
    EXPECT_EQ(login_error_message(GetParam().html), GetParam().expected);
}

// Trimming covers the no-break space but keeps inner line breaks. Whitespace-only elements are
// skipped, and list items are joined with no separator. Class and id tests are case-sensitive, so
// ERROR and Error match nothing.
INSTANTIATE_TEST_SUITE_P(
    Html, LoginErrorTable,
    testing::Values(
        ErrorMessageCase{"TrimmedInnerBreaksKept", "<span id=lblErrorMsg>\n  Dados\n inv\xC3\xA1lidos \xC2\xA0</span>",
                         "Dados\n inv\xC3\xA1lidos"},
        // a later span[id*="Error"] beats an earlier div.error: selector order first
        ErrorMessageCase{"SelectorOrderBeforeDocumentOrder",
                         "<div class=error>div</div><span class=x-error>cls</span><span id=xError>id</span>",
                         "id"},
        ErrorMessageCase{"EmptyElementsSkipped",
                         "<span id=lblError> </span><span id=myerror>&nbsp;</span><div class='field-error'>d</div>",
                         "d"},
        ErrorMessageCase{"ById", "<p id=lblError>p</p>", "p"},
        ErrorMessageCase{"ValidationSummary", "<div class='validation-summary-errors'><ul><li>a</li><li>b</li></ul></div>",
                         "ab"},
        ErrorMessageCase{"AttributeTestsCaseSensitive", "<span class=ERROR>x</span><div class=Error>y</div>",
                         std::nullopt},
        ErrorMessageCase{"None", "<span id=lbl>x</span>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture's message keeps its inner newline and spaces.
TEST(LoginError, FixturePage) {
    EXPECT_EQ(login_error_message(fixture("login.html")),
              "Utilizador ou\n   palavra-passe inv\xC3\xA1lidos");
}

// A login page needs both txtUserName and txtUserPass, matched in the raw text without regard to
// case. The start page is recognised by its URL, and only when the page is not also a login page.
TEST(PageRecognisers, LoginAndEntrada) {
    struct Case {
        const char* html;
        bool login;
    };
    for (const Case& c : {Case{"<input name=txtUserName><input name=txtUserPass>", true},
                          Case{"TXTUSERNAME TXTUSERPASS", true},
                          Case{"<input name=txtUserName>", false},
                          Case{"<input name=txtUserPass>", false},
                          Case{"<p>Entrada</p>", false}}) {
        EXPECT_EQ(looks_like_login_page(c.html), c.login) << c.html;
        EXPECT_EQ(looks_like_entrada_page(c.html, "https://h/habilus/myhabilus/ENTRADA.ASPX"), !c.login)
            << c.html;
        EXPECT_FALSE(looks_like_entrada_page(c.html, "https://h/habilus/myhabilus/Inicio.aspx"));
    }
    EXPECT_TRUE(looks_like_login_page(fixture("login.html")));
    // only the URL is looked at for the start page's name
    EXPECT_FALSE(looks_like_entrada_page("<a href=Entrada.aspx>x</a>", "https://h/x.aspx"));
}

}  // namespace
}  // namespace citius::html
