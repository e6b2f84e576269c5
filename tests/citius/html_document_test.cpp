// Documents: names, attributes and tree of a parse, serialisation, bad input, and the nesting
// bound that keeps deep pages cheap to parse.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "citius/html.h"
#include "citius/html_nesting.h"

namespace citius::html {
namespace {

// Compiles the selector with compile_or_none and takes its first match. When nothing matches, it
// records a non-fatal failure that names the selector and returns the document's root, so the
// calling test carries on with an element rather than dereferencing an empty result.
Element first(const Document& doc, std::string_view selector) {
    const auto e = Selector::compile_or_none(selector).select_first(doc);
    EXPECT_TRUE(e) << selector;
    return e ? *e : doc.root();
}

// Element and attribute names come back lower-cased whatever case the source used, including
// hyphenated and unknown tag names. attr gives an empty optional for an absent attribute, but an
// empty string for one written with no value.
TEST(Document, NamesAttributesAndTree) {
    const Document doc = Document::parse(
        "<TABLE id=t><TR><TD id=a Class='x' data-Flag>1</TD><td id=b>2</td></TR></TABLE>"
        "<My-Tag id=m href='a&amp;b&lt;' href='second'>u</My-Tag><CustomThing id=c></CustomThing>");
    const Element a = first(doc, "#a");
    EXPECT_EQ(a.tag_name(), "td");
    EXPECT_EQ(a.attr("class"), "x");
    EXPECT_EQ(a.attr("data-flag"), "");  // present without a value
    EXPECT_FALSE(a.attr("Class"));         // names are lower-case
    EXPECT_FALSE(a.attr("title"));

    const Element m = first(doc, "#m");
    EXPECT_EQ(m.tag_name(), "my-tag");
    EXPECT_EQ(m.attr("href"), "a&b<");  // decoded; the first of a repeated attribute wins
    EXPECT_EQ(first(doc, "#c").tag_name(), "customthing");

    // the parser inserts tbody
    ASSERT_TRUE(a.parent());
    EXPECT_EQ(a.parent()->tag_name(), "tr");
    EXPECT_EQ(a.parent()->parent()->tag_name(), "tbody");
    // The root is the html element and has no parent, so any walk up through parent() ends there.
    EXPECT_FALSE(doc.root().parent());
    EXPECT_EQ(doc.root().tag_name(), "html");
}

// children() yields only direct element children. The text " t " and the comment are skipped, and
// l3, which sits inside l2's own list, is not a child of #u.
TEST(Document, ChildrenAreElementsOnly) {
    const Document doc =
        Document::parse("<ul id=u> t <li id=l1>a</li><!-- c --><li id=l2><ul><li id=l3></li></ul>"
                        "</li><p id=p>x</p></ul>");
    std::vector<std::string> got;
    for (const Element& c : first(doc, "#u").children()) got.emplace_back(c.attr("id").value_or(""));
    EXPECT_EQ(got, (std::vector<std::string>{"l1", "l2", "p"}));
}

// Unlike children(), following_siblings() returns every node after the element in its parent, of
// any kind and in document order. After #a that is the newline-and-space text, the comment, th and
// td: four in all.
TEST(Document, FollowingSiblingsKeepTextAndComments) {
    const Document doc = Document::parse(
        "<table><tr><td id=a>A</td>\n <!-- gap --><th id=h>H</th><td id=b>B</td></tr></table>");
    const auto sibs = first(doc, "#a").following_siblings();
    ASSERT_EQ(sibs.size(), 4u);
    EXPECT_EQ(sibs[0].kind(), NodeKind::Text);  // white-space-only text is text
    EXPECT_EQ(sibs[0].text(), "\n ");
    EXPECT_EQ(sibs[1].kind(), NodeKind::Comment);
    EXPECT_EQ(sibs[1].text(), " gap ");
    ASSERT_TRUE(sibs[2].as_element());
    EXPECT_EQ(sibs[2].as_element()->tag_name(), "th");
    EXPECT_EQ(sibs[3].as_element()->attr("id"), "b");
    EXPECT_FALSE(sibs[0].as_element());
    EXPECT_TRUE(first(doc, "#b").following_siblings().empty());
}

// text_nodes() lists each text node in document order: the title in the head, a whitespace-only
// node, decoded references, CDATA inside svg read as text, and script contents. The comment is
// left out.
TEST(Document, TextNodesInDocumentOrder) {
    const Document doc = Document::parse(
        "<html><head><title>T</title></head><body>a<b> </b><!--no-->c&amp;"
        "<svg><![CDATA[x<y]]></svg><script>s</script></body></html>");
    EXPECT_EQ(doc.text_nodes(), (std::vector<std::string_view>{"T", "a", " ", "c&", "x<y", "s"}));
    // joined_text() concatenates the same list with no separator: T + a + space + c& + x<y + s
    // gives "Ta c&x<ys".
    EXPECT_EQ(doc.joined_text(), "Ta c&x<ys");
}

// parse_fragment adds no head or body, so the fragment's top-level elements are the root's own
// children. The leading space is a text node, which children() leaves out.
TEST(Document, FragmentsParseInABodyContext) {
    const Document doc = Document::parse_fragment(
        " <span class=\"court\" id=\"a%20b\">Tribunal <i>X</i></span><span class=process id=2>P</span>");
    const auto kids = doc.root().children();
    ASSERT_EQ(kids.size(), 2u);  // no head or body inserted
    EXPECT_EQ(kids[0].tag_name(), "span");
    // element_text joins the descendant text, "Tribunal " and "X", then trims the result.
    EXPECT_EQ(element_text(kids[0]), "Tribunal X");
    EXPECT_EQ(kids[1].attr("id"), "2");
}

struct TextCase {
    const char* name;
    const char* html;  // the cell's contents
    const char* expected;
};

class ElementTextTable : public testing::TestWithParam<TextCase> {};

TEST_P(ElementTextTable, JoinsDescendantTextAndTrims) {
    const std::string page = std::string("<table><tr><td id=c>") + GetParam().html + "</td></tr></table>";
    const Document doc = Document::parse(page);
    EXPECT_EQ(element_text(first(doc, "#c")), GetParam().expected);
}

// The br adds no text, so the two lines run together. Blanks at either end are trimmed, the
// no-break space and the leading multibyte character included, while inner spaces, the newline and
// the tab stay. Comments contribute nothing.
INSTANTIATE_TEST_SUITE_P(
    Html, ElementTextTable,
    testing::Values(TextCase{"LineBreakElementAddsNothing", "Rua X<br>Lisboa", "Rua XLisboa"},
                    TextCase{"NoBreakSpaceOnly", "&nbsp;", ""},
                    TextCase{"Nested", " <b>a</b> <i>b<u>c</u></i>\n", "a bc"},
                    TextCase{"InnerWhiteSpaceKept", "\xE2\x80\x83 a \n\t b&nbsp;", "a \n\t b"},
                    TextCase{"CommentsLeftOut", "a<!-- hidden -->b", "ab"},
                    TextCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SerialiseCase {
    const char* name;
    const char* html;  // inside <div id=x>...</div>
    const char* expected;
};

class SerialiseTable : public testing::TestWithParam<SerialiseCase> {};

// outer_html writes attribute values in double quotes, so the unquoted id=x comes back as id="x".
TEST_P(SerialiseTable, WritesOuterHtml) {
    const Document doc = Document::parse(std::string("<div id=x>") + GetParam().html + "</div>");
    EXPECT_EQ(first(doc, "#x").outer_html(),
              std::string("<div id=\"x\">") + GetParam().expected + "</div>");
}

// In text, &, <, > and the no-break space become references but quotes do not. In attribute
// values, &, " and the no-break space are escaped but < and > are not. Void elements get no end
// tag and lose the self-closing slash, and a valueless attribute is written with an empty value.
// Script, style and comments stay raw, while textarea contents are escaped as text.
INSTANTIATE_TEST_SUITE_P(
    Html, SerialiseTable,
    testing::Values(
        SerialiseCase{"TextEscapes", "a &amp; b &lt;c&gt; d&nbsp;\"e'", "a &amp; b &lt;c&gt; d&nbsp;\"e'"},
        SerialiseCase{"AttributeEscapes", "<p title='a&amp;b \"q\" &lt;x&gt;&nbsp;'></p>",
                      "<p title=\"a&amp;b &quot;q&quot; <x>&nbsp;\"></p>"},
        SerialiseCase{"VoidElements", "<br><img src=a.png><input value=1><hr/>",
                      "<br><img src=\"a.png\"><input value=\"1\"><hr>"},
        SerialiseCase{"BooleanAttribute", "<option selected>o</option>",
                      "<option selected=\"\">o</option>"},
        SerialiseCase{"RawText", "<script>if (a<b && c>d) x();</script><style>p>b{}</style>",
                      "<script>if (a<b && c>d) x();</script><style>p>b{}</style>"},
        SerialiseCase{"Comment", "<!-- a<b -->", "<!-- a<b -->"},
        SerialiseCase{"TextareaEscaped", "<textarea><b>&amp;</textarea>",
                      "<textarea>&lt;b&gt;&amp;</textarea>"},
        SerialiseCase{"UnknownLowerCased", "<My-Tag A=1>t</My-Tag>", "<my-tag a=\"1\">t</my-tag>"}),
    [](const auto& info) { return std::string(info.param.name); });

// An href holding &amp; and &quot; is decoded by the parser and escaped again on output, giving
// back the input bytes exactly.
TEST(Serialise, CellWithLinkWhoseHrefHoldsAmpersandAndQuote) {
    const Document doc = Document::parse(
        "<table><tr><td class=\"c3\"><a href=\"javascript:open('DocHistoricoPopup.aspx?w=AbC%2B1&amp;"
        "o=&quot;1&quot;')\">(2)</a></td></tr></table>");
    EXPECT_EQ(first(doc, "td").outer_html(),
              "<td class=\"c3\"><a href=\"javascript:open('DocHistoricoPopup.aspx?w=AbC%2B1&amp;"
              "o=&quot;1&quot;')\">(2)</a></td>");
}

// ---- bad input: never a crash, always a document ----

TEST(BadInput, InvalidUtf8AndNulBytes) {
    // Character references past Unicode's range too: gumbo writes them as bytes that are not
    // UTF-8.
    static constexpr char raw[] =
        "<p id=\"a\xFF\" title=\"\xC3&#x9999999999;\">x\xFE\xC0\xAFy\0z&#x9999999999999;</p>"
        "<\0b>\0<X\xFF\0>t&#99999999999;</X\xFF\0>";
    // The length comes from sizeof minus the terminating NUL, so the NUL bytes inside the literal
    // stay in the page. Building the string from the pointer alone would stop at the first of
    // them.
    const std::string page(raw, sizeof raw - 1);
    const Document doc = Document::parse(page);
    // Invalid sequences, NUL bytes and out-of-range references must be gone from every text node,
    // attribute value, serialisation and tag name the parse gives.
    for (std::string_view t : doc.text_nodes()) EXPECT_TRUE(is_valid_utf8(t)) << t;
    const auto p = Selector::compile_or_none("p").select_first(doc);
    ASSERT_TRUE(p);
    EXPECT_TRUE(is_valid_utf8(*p->attr("id")));
    EXPECT_TRUE(is_valid_utf8(*p->attr("title")));
    EXPECT_TRUE(is_valid_utf8(p->outer_html()));
    EXPECT_TRUE(is_valid_utf8(doc.root().outer_html()));
    for (const Element& e : doc.root().children().back().children())  // body's children
        EXPECT_TRUE(is_valid_utf8(e.tag_name())) << e.tag_name();
    // A selector holding a NUL byte must not compile; the explicit length keeps the NUL in the
    // string.
    EXPECT_TRUE(Selector::compile(std::string("p\0", 2)).has_value() == false);
}

// Builds a page of at least 10u << 20 = 10,485,760 bytes out of 88-byte rows, about 119,000 of
// them, which is why more than 100000 rows are expected.
TEST(BadInput, TenMegabytePage) {
    std::string page = "<table id=dgHist>";
    while (page.size() < 10u << 20)
        page += "<tr><td>01/02/2024</td><td>Acto &amp; co</td><td><a href='x?w=1&amp;b'>(1)</a></td></tr>";
    page += "</table>";
    const Document doc = Document::parse(page);
    const auto rows = Selector::compile_or_none("#dgHist tr").select(doc);
    EXPECT_GT(rows.size(), 100000u);
    EXPECT_EQ(element_text(rows.back()), "01/02/2024Acto & co(1)");
    // The output is longer than the input because the parser adds html, head, body and tbody, and
    // quoting id=dgHist adds two bytes.
    EXPECT_GT(doc.root().outer_html().size(), page.size());
}

TEST(BadInput, DeepTreesAreWalkedWithoutRecursion) {
    // Elements whose end tag may be left out are not counted by the nesting bound, so lists
    // still nest twice as deep as it; walks, text and serialisation must not recurse.
    constexpr std::size_t levels = nesting::kMaxDepth;
    std::string page;
    for (std::size_t i = 0; i < levels; ++i) page += "<ul><li>";
    page += "deep";
    const Document doc = Document::parse(page);
    EXPECT_EQ(element_text(doc.root()), "deep");
    // "li li" matches each li that has an li ancestor, which is every level but the outermost.
    EXPECT_EQ(Selector::compile_or_none("li li").select(doc).size(), levels - 1);
    // The expected length is the empty document's 39 bytes, plus 4 for "deep", plus 18 per level
    // for ul, li and both end tags. Serialisation writes those end tags even though the page
    // leaves them out.
    EXPECT_EQ(doc.root().outer_html().size(), std::string("<html><head></head><body></body></html>").size() + 4 +
                                                  levels * std::string("<ul><li></li></ul>").size());
}

// ---- the nesting bound ----

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    // Reserves the whole size up front, so the n appends never reallocate; the nesting cases call
    // this with n up to 131072.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::size_t count(const Document& doc, std::string_view selector) {
    return Selector::compile_or_none(selector).select(doc).size();
}

struct DeepCase {
    const char* name;
    std::string html;
    const char* selector;
    std::size_t kept;  // elements the selector finds once the bound applies
};

class NestingBound : public testing::TestWithParam<DeepCase> {};

// Each case makes three checks. The selector must find exactly kept elements, the text "deep" must
// survive the bound, and #after must land directly in body, which shows the kept elements were
// closed before it.
TEST_P(NestingBound, StopsNestingAtTheBoundAndKeepsTheText) {
    const Document doc = Document::parse(GetParam().html);
    EXPECT_EQ(count(doc, GetParam().selector), GetParam().kept);
    EXPECT_NE(doc.joined_text().find("deep"), std::string::npos);
    const auto after = Selector::compile_or_none("#after").select_first(doc);
    ASSERT_TRUE(after);  // what follows the deep part is read as usual
    EXPECT_EQ(after->parent()->tag_name(), "body");
}

// The kept counts follow from the bound. The divs keep kMaxDepth. The spans and the g elements
// keep one fewer, because the enclosing div or svg takes a level. Each table level uses four,
// leaving kMaxDepth / 4 tables.
INSTANTIATE_TEST_SUITE_P(
    Html, NestingBound,
    testing::Values(
        // 128k nested divs: those past the bound lose their tags, so the kept ones close.
        DeepCase{"Divs", repeat("<div>", 131072) + "deep" + repeat("</div>", 131072) + "<p id=after>a</p>",
                 "div", nesting::kMaxDepth},
        DeepCase{"UnclosedSpansInADiv",
                 "<div>" + repeat("<span>", 20000) + "deep</div><p id=after>a</p>", "span",
                 nesting::kMaxDepth - 1},
        // A table brings its section, row and cell: it counts four.
        DeepCase{"Tables", repeat("<table><tr><td>", 3000) + "deep" + repeat("</td></tr></table>", 3000) +
                               "<p id=after>a</p>",
                 "table", nesting::kMaxDepth / 4},
        DeepCase{"SvgGroups", "<svg>" + repeat("<g>", 10000) + "deep" + repeat("</g>", 10000) +
                                  "</svg><p id=after>a</p>",
                 "g", nesting::kMaxDepth - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each div ends with its font still open, so the parser reopens the open fonts inside the next
// div. The formatting bound keeps that growth linear while every div and every x is kept.
TEST(NestingBound, UnclosedFormattingIsReopenedBoundedly) {
    std::string page;
    constexpr std::size_t divs = 2000;
    // The differing color values keep the fonts from counting as identical formatting elements, so
    // only the bound limits how many are reopened.
    for (std::size_t i = 0; i < divs; ++i) page += "<div><font color=" + std::to_string(i) + ">x</div>";
    const Document doc = Document::parse(page);
    EXPECT_EQ(count(doc, "div"), divs);
    EXPECT_EQ(doc.joined_text(), std::string(divs, 'x'));
    // Each div reopens the fonts still listed: without a bound, 2000 * 2001 / 2 of them.
    EXPECT_LE(count(doc, "font"), divs * nesting::kMaxFormatting);
}

// Pages within the bound reach gumbo unchanged: every fixture, and large pages shaped like the
// portal's (a long grid with the usual unclosed tags, layout tables nested a few dozen deep).
TEST(NestingBound, PagesWithinItAreParsedUnchanged) {
    std::vector<std::pair<std::string, std::string>> pages;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ORV_FIXTURES)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        pages.emplace_back(e.path().string(), s.str());
    }
    // 20000 grid rows in which no cell, row or inline element is ever closed, all left for the
    // parser to close.
    std::string grid = "<html><body><form><table id=dgHist>";
    for (int i = 0; i < 20000; ++i) {
        grid += "<tr><td><font face=Arial size=2>01/02/2024<td><b>" + std::to_string(i) +
                "<td><a href='DocHistoricoPopup.aspx?w=" + std::to_string(i) + "'>(1)<td><p>Acto<br>" +
                "<span class=x>parte<td><i>dest";
    }
    pages.emplace_back("grid", grid + "</table></form></body></html>");
    std::string layout;
    // 40 levels of layout table, row, cell and div, none of them closed.
    for (int i = 0; i < 40; ++i) layout += "<table width=100%><tr><td><div class=c" + std::to_string(i) + ">";
    for (int i = 0; i < 2000; ++i) layout += "<ul><li><a href=#>" + std::to_string(i) + "<li>b</ul><p>t<p>u";
    pages.emplace_back("layout", layout);
    // Long runs of what browsers close for the author: list items, paragraphs, definition terms,
    // links, misnested and unclosed formatting.
    std::string sloppy = "<ul>";
    for (int i = 0; i < 5000; ++i) sloppy += "<li><span class=n>" + std::to_string(i) + "<a href=#>x";
    sloppy += "</ul>";
    for (int i = 0; i < 5000; ++i) sloppy += "<p><span>text<font size=2>more";
    sloppy += "<dl>";
    for (int i = 0; i < 5000; ++i) sloppy += "<dt><span>term<dd><div>def";
    sloppy += "</dl>";
    for (int i = 0; i < 5000; ++i) sloppy += "<b><i>x</b>y</i>z<font color=red>w</font>";
    for (int i = 0; i < 5000; ++i) sloppy += "<a href=#" + std::to_string(i) + ">link ";
    pages.emplace_back("sloppy", sloppy);
    // drop_overdeep_tags gives a value that tests false for each of these pages, meaning each
    // reaches the parser as written.
    for (const auto& [name, page] : pages) EXPECT_FALSE(nesting::drop_overdeep_tags(page)) << name;
}

}  // namespace
}  // namespace citius::html
