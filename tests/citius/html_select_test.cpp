/*
 * Checks the HTML selector engine against a fixture page. A table of selectors lists the element
 * ids each one must match, in document order and without repeats, and select_first must agree with
 * the head of that list. A second table feeds malformed selectors: compile must return an error
 * with code UnexpectedResponse, and compile_or_none must give a selector that matches nothing. The
 * scope tests show that select on an element searches only its descendants, never the element
 * itself, while ancestors outside the scope can still satisfy a descendant combinator.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "citius/html.h"

namespace citius::html {
namespace {

// Reads the whole fixture in binary mode from ORV_FIXTURES/html. An empty result is reported as a
// non-fatal failure naming the file, so a missing fixture is visible instead of every case looking
// like an empty match.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORV_FIXTURES) + "/html/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Maps matched elements to their id attribute. An element without an id becomes "?", so an
// unexpected id-less match still shows up as its own entry in the comparison.
std::vector<std::string> ids(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const Element& e : elements) out.emplace_back(e.attr("id").value_or("?"));
    return out;
}

// One table row. expected holds ids in document order, and an empty vector means the selector must
// match nothing.
struct SelectCase {
    const char* selector;
    std::vector<std::string> expected;
};

class SelectTable : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectTable, MatchesInDocumentOrderEachOnce) {
    // Static, so it is parsed once and shared by every parameter instance. It is const, so no case
    // can change what the others see.
    static const Document doc = Document::parse(fixture("select.html"));
    const auto sel = Selector::compile(GetParam().selector);
    // The ASSERT stops the case before sel is dereferenced, and the streamed message carries the
    // compile error text.
    ASSERT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(ids(sel->select(doc)), GetParam().expected);
    // select_first must equal the front of select: for "span.court" both give s1, and for an empty
    // expected list it must return nothing.
    const auto first = sel->select_first(doc);
    if (GetParam().expected.empty()) {
        EXPECT_FALSE(first);
    } else {
        ASSERT_TRUE(first);
        EXPECT_EQ(first->attr("id").value_or("?"), GetParam().expected.front());
    }
}

using V = std::vector<std::string>;
// Tag names match case-insensitively ("SPAN", "X-Widget"), while class and id values compare
// exactly (".Court" gives only s4, "#p1" gives nothing). In the list "#m1, span.court, div span",
// m1 comes last because results follow document position, not the order of the list items.
INSTANTIATE_TEST_SUITE_P(
    Selectors, SelectTable,
    testing::Values(
        SelectCase{"span", V{"s1", "s2", "s3", "s4", "ctl00_1_IdDoc"}},
        SelectCase{"SPAN", V{"s1", "s2", "s3", "s4", "ctl00_1_IdDoc"}},
        // class tokens, case-sensitive, split on any ASCII blank
        SelectCase{"span.court", V{"s1", "s3"}},
        SelectCase{".court.section", V{"s3"}},
        SelectCase{".Court", V{"s4"}},
        SelectCase{"div#outer.box.main", V{"outer"}},
        SelectCase{"div.box.missing", V{}},
        // descendants, nested tables included, each row once
        SelectCase{"#dgHist tr", V{"r1", "r2"}},
        SelectCase{"#dgHist td", V{"c1", "c2", "c3"}},
        SelectCase{"table tr", V{"r1", "r2"}},
        SelectCase{"body  #outer \t span#s1", V{"s1"}},
        SelectCase{"#inner #c1", V{}},
        // lists: document order, duplicates once
        SelectCase{"#m1, span.court, div span", V{"s1", "s2", "s3", "s4", "m1"}},
        SelectCase{" span.court , #m1 ", V{"s1", "s3", "m1"}},
        // ids are case-sensitive
        SelectCase{"#P1", V{"P1"}},
        SelectCase{"#p1", V{}},
        SelectCase{"#ctl00_1_IdDoc", V{"ctl00_1_IdDoc"}},
        // attribute operators, values bare or quoted
        SelectCase{"input[name=\"__VIEWSTATE\"]", V{"i1"}},
        SelectCase{"input[name=__VIEWSTATE]", V{"i1"}},
        SelectCase{"input[name=\"a'b\"]", V{"i3"}},
        SelectCase{"input[name*=Captcha]", V{"i2"}},
        SelectCase{"input[name*='captcha']", V{}},
        SelectCase{"input[value]", V{"i1", "i3"}},
        SelectCase{"[ id ^= s ]", V{"s1", "s2", "s3", "s4"}},
        SelectCase{"a[href^='mailto:']", V{"m1"}},
        SelectCase{"a[href$=\"x=1\"]", V{"m3"}},
        SelectCase{"a[href*='w=abc&x']", V{"m3"}},
        SelectCase{"span[id$='_IdDoc']", V{"ctl00_1_IdDoc"}},
        SelectCase{"span[class*='']", V{}},
        SelectCase{"span[class^=\"\"]", V{}},
        SelectCase{"select#lstAnexos option[selected]", V{"o2"}},
        SelectCase{"select[name='lstAnexos'] option", V{"o1", "o2"}},
        // unknown element names are lower-case
        SelectCase{"x-widget", V{"w1"}},
        SelectCase{"X-Widget", V{"w1"}}));

// Each parameter must be rejected: empty or blank input, empty list items, unbalanced or mixed
// quotes, escapes and newlines inside quotes, incomplete brackets, the ~= and |= operators, the i
// flag, *, child and sibling combinators, pseudo-classes and malformed ids or classes.
class SelectParseFailure : public testing::TestWithParam<const char*> {};

TEST_P(SelectParseFailure, IsAnErrorValueAndMatchesNothing) {
    const auto sel = Selector::compile(GetParam());
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().code, CitiusErrorCode::UnexpectedResponse);
    const Document doc = Document::parse(fixture("select.html"));
    // compile_or_none turns the error into a selector that matches nothing. A list with one bad
    // item, such as "span.court, [", therefore matches nothing at all rather than only its good
    // part.
    EXPECT_TRUE(Selector::compile_or_none(GetParam()).select(doc).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, SelectParseFailure,
    testing::Values("", "   ", "span,", ",span", "span,,a", "span , ",
                    // a list with one bad item never matches partly
                    "span.court, [",
                    "input[name=\"x]", "input[name='x\"]", "input[name=\"a\"b\"]",
                    "input[name=a\"b]", "input[name=\"a\\\"b\"]", "input[name=\"a\nb\"]",
                    "[", "[]", "[a", "[a=]", "[a=1]", "[a=\"1\" i]", "a[href~=x]", "a[href|=x]",
                    "#", "#1a", ".", "span.", ".1a", "*", "span > b", "span + b", "a:hover",
                    "span#s1#", "span)"));

TEST(SelectScope, DescendantsOfTheScopeOnlyWithAncestorsOutsideCounting) {
    const Document doc = Document::parse(fixture("select.html"));
    const auto row = Selector::compile_or_none("#r1").select_first(doc);
    ASSERT_TRUE(row);
    // #dgHist lies outside the scope yet satisfies the combinator
    EXPECT_EQ(ids(Selector::compile_or_none("#dgHist td").select(*row)), (V{"c1", "c2", "c3"}));
    const auto cell = Selector::compile_or_none("#c2").select_first(doc);
    ASSERT_TRUE(cell);
    // the scope itself is not a match
    EXPECT_EQ(ids(Selector::compile_or_none("td").select(*cell)), (V{"c3"}));
    // matches tests the element itself, unlike select, which skips the scope element.
    EXPECT_TRUE(Selector::compile_or_none("td").matches(*cell));
    EXPECT_FALSE(Selector::compile_or_none("tr").matches(*cell));
}

// In document order, strong#x comes before b#y even though "b" is listed first in the selector, so
// select_first on the span returns x.
TEST(SelectScope, FirstOfBOrStrongInDocumentOrder) {
    const Document doc =
        Document::parse_fragment("<span id=p><i><strong id=x>R</strong></i><b id=y>N</b></span>");
    const auto span = Selector::compile_or_none("span").select_first(doc);
    ASSERT_TRUE(span);
    const auto first = Selector::compile_or_none("b, strong").select_first(*span);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attr("id"), "x");
}

// A default-constructed Selector behaves like compile_or_none on bad input: every query gives an
// empty or false result instead of an error.
TEST(SelectScope, DefaultSelectorMatchesNothing) {
    const Document doc = Document::parse(fixture("select.html"));
    const Selector none;
    EXPECT_TRUE(none.select(doc).empty());
    EXPECT_FALSE(none.select_first(doc));
    EXPECT_FALSE(none.matches(doc.root()));
}

}  // namespace
}  // namespace citius::html
