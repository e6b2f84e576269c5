#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "citius/html.h"

namespace citius::html {
namespace {

Element first(const Document& doc, std::string_view selector) {
    const auto e = Selector::compile_or_none(selector).select_first(doc);
    EXPECT_TRUE(e) << selector;
    return e ? *e : doc.root();
}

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
    EXPECT_FALSE(doc.root().parent());
    EXPECT_EQ(doc.root().tag_name(), "html");
}

TEST(Document, ChildrenAreElementsOnly) {
    const Document doc =
        Document::parse("<ul id=u> t <li id=l1>a</li><!-- c --><li id=l2><ul><li id=l3></li></ul>"
                        "</li><p id=p>x</p></ul>");
    std::vector<std::string> got;
    for (const Element& c : first(doc, "#u").children()) got.emplace_back(c.attr("id").value_or(""));
    EXPECT_EQ(got, (std::vector<std::string>{"l1", "l2", "p"}));
}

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

TEST(Document, TextNodesInDocumentOrder) {
    const Document doc = Document::parse(
        "<html><head><title>T</title></head><body>a<b> </b><!--no-->c&amp;"
        "<svg><![CDATA[x<y]]></svg><script>s</script></body></html>");
    EXPECT_EQ(doc.text_nodes(), (std::vector<std::string_view>{"T", "a", " ", "c&", "x<y", "s"}));
    EXPECT_EQ(doc.joined_text(), "Ta c&x<ys");
}

TEST(Document, FragmentsParseInABodyContext) {
    const Document doc = Document::parse_fragment(
        " <span class=\"court\" id=\"a%20b\">Tribunal <i>X</i></span><span class=process id=2>P</span>");
    const auto kids = doc.root().children();
    ASSERT_EQ(kids.size(), 2u);  // no head or body inserted
    EXPECT_EQ(kids[0].tag_name(), "span");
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

TEST_P(SerialiseTable, WritesOuterHtml) {
    const Document doc = Document::parse(std::string("<div id=x>") + GetParam().html + "</div>");
    EXPECT_EQ(first(doc, "#x").outer_html(),
              std::string("<div id=\"x\">") + GetParam().expected + "</div>");
}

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
    static constexpr char raw[] =
        "<p id=\"a\xFF\" title=\"\xC3\">x\xFE\xC0\xAFy\0z</p><\0b>\0<X\xFF\0>t</X\xFF\0>";
    const std::string page(raw, sizeof raw - 1);
    const Document doc = Document::parse(page);
    for (std::string_view t : doc.text_nodes()) EXPECT_TRUE(is_valid_utf8(t)) << t;
    const auto p = Selector::compile_or_none("p").select_first(doc);
    ASSERT_TRUE(p);
    EXPECT_TRUE(is_valid_utf8(*p->attr("id")));
    EXPECT_TRUE(is_valid_utf8(p->outer_html()));
    EXPECT_TRUE(is_valid_utf8(doc.root().outer_html()));
    for (const Element& e : doc.root().children().back().children())  // body's children
        EXPECT_TRUE(is_valid_utf8(e.tag_name())) << e.tag_name();
    EXPECT_TRUE(Selector::compile(std::string("p\0", 2)).has_value() == false);
}

TEST(BadInput, TenMegabytePage) {
    std::string page = "<table id=dgHist>";
    while (page.size() < 10u << 20)
        page += "<tr><td>01/02/2024</td><td>Acto &amp; co</td><td><a href='x?w=1&amp;b'>(1)</a></td></tr>";
    page += "</table>";
    const Document doc = Document::parse(page);
    const auto rows = Selector::compile_or_none("#dgHist tr").select(doc);
    EXPECT_GT(rows.size(), 100000u);
    EXPECT_EQ(element_text(rows.back()), "01/02/2024Acto & co(1)");
    EXPECT_GT(doc.root().outer_html().size(), page.size());
}

TEST(BadInput, DeeplyNestedTags) {
    // Walks, text and serialisation must not recurse: 200,000 levels would overflow the stack.
    constexpr int depth = 200000;
    std::string page;
    for (int i = 0; i < depth; ++i) page += "<span>";
    page += "deep";
    const Document doc = Document::parse(page);
    EXPECT_EQ(element_text(doc.root()), "deep");
    EXPECT_EQ(Selector::compile_or_none("span span").select(doc).size(), std::size_t{depth - 1});
    const std::string html = doc.root().outer_html();
    EXPECT_EQ(html.size(), std::string("<html><head></head><body></body></html>").size() + 4 +
                               std::size_t{depth} * std::string("<span></span>").size());

    // Block elements nest too (the parser is slower here, so fewer levels).
    std::string divs;
    for (int i = 0; i < 5000; ++i) divs += "<div><p>";
    const Document doc2 = Document::parse(divs);
    EXPECT_FALSE(doc2.root().outer_html().empty());
}

}  // namespace
}  // namespace citius::html
