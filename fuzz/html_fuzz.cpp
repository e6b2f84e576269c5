// libFuzzer target: arbitrary bytes into the document parser, the selector engine and the
// serialiser. The first line of the input is also tried as a selector, against a fixed page and
// against the input parsed as a document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "citius/html.h"

using namespace citius::html;

namespace {

const char kPage[] =
    "<!DOCTYPE html><html><head><title>t</title></head><body>"
    "<div id=outer class='box main'><span id=s1 class=court>A</span><SPAN id=s2>B</SPAN>"
    "<input name=__VIEWSTATE value=v><select name=lstAnexos><option value=1 selected>o</option>"
    "</select></div><table id=dgHist><tr><td>1</td><td><a href='x?w=1&amp;b'>(1)</a></td></tr>"
    "</table><x-Widget id=w>w</x-Widget><svg><![CDATA[c]]></svg></body></html>";

void check(bool ok) {
    if (!ok) std::abort();
}

void exercise(const Document& doc) {
    // Everything we hand out is valid UTF-8, whatever came in.
    for (std::string_view t : doc.text_nodes()) check(is_valid_utf8(t));
    const std::string html = doc.root().outer_html();
    check(is_valid_utf8(html));
    check(is_valid_utf8(doc.joined_text()));
    static const Selector all = Selector::compile_or_none(
        "span, td, a[href*='w='], [id], input[name=\"__VIEWSTATE\"], div span, .court, x-widget");
    std::size_t n = 0;
    for (const Element& e : all.select(doc)) {
        check(is_valid_utf8(e.tag_name()));
        (void)element_text(e);
        if (++n <= 16) {
            check(is_valid_utf8(e.outer_html()));
            for (const Node& s : e.following_siblings()) (void)s.text();
            for (const Element& c : e.children()) (void)c.parent();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const Document doc = Document::parse(input);
    exercise(doc);
    exercise(Document::parse_fragment(input));

    const std::string_view line = input.substr(0, input.find('\n'));
    if (line.size() <= 256) {
        static const Document page = Document::parse(kPage);
        if (auto sel = Selector::compile(line)) {
            const auto matches = sel->select(page);
            for (std::size_t i = 1; i < matches.size(); ++i) check(!(matches[i] == matches[i - 1]));
            for (const Element& e : matches) check(sel->matches(e));
            (void)sel->select(doc);
        }
    }

    (void)parse_login_form(input);
    (void)login_error_message(input);
    (void)parse_aspnet_fields(input);
    (void)pt_date_to_iso(line);
    (void)looks_like_erro_page(input, line);
    return 0;
}
