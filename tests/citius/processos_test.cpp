// The Processos tree: labels, span ids, and the two walks against the fake portal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "citius/processos.h"

namespace {

using citius::processos::court_case_number_from_label;
using citius::processos::parse_tree_spans;
using citius::processos::TreeSpan;

TEST(CourtCaseNumberFromLabel, Cases) {
    struct Case {
        const char* label;
        const char* number;
    };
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
        EXPECT_EQ(court_case_number_from_label(c.label), c.number) << c.label;
    }
}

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
        std::string html = "<span class=\"court\"";
        if (c.id_attr) html += std::string(" id=\"") + c.id_attr + "\"";
        html += ">Tribunal</span>";
        std::vector<std::string> ids;
        for (const TreeSpan& s : parse_tree_spans(html, "court")) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids) << html;
    }
}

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

}  // namespace
