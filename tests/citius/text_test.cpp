/*
 * Checks the HTML layer's text helpers and the client's request encoders against fixed tables of
 * input and expected output. Each white-space row feeds one text to trim, split_white_space and
 * normalize_whitespace together, so a single row pins all three. The case rows run ascii_iequals
 * in both orders. Each UTF-8 row ties decode_utf8_lossy, is_valid_utf8 and the UTF-32 path through
 * append_utf8 to one expected text. The encoder rows compare percent_encode_id and form_urlencode
 * output byte for byte.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "citius/client_encoding.h"
#include "citius/html_text.h"

namespace {

namespace html = citius::html;
using citius::client::FormFields;

// Expected lossy outputs are built by concatenating this UTF-8 replacement character once per
// expected replacement.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(WhiteSpace, UnicodeWhiteSpaceSet) {
    // The ASCII controls from tab to carriage return, space, NEL, no-break space and the wider
    // Unicode spaces; the range 0x2000 to 0x200A is probed at both ends and in the middle.
    const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,
                                         0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                                         0x202F, 0x205F, 0x3000};
    // Each value sits next to an edge of a white range (0x08, 0x0E, 0x21, 0x84, 0x86, 0x9F, 0xA1,
    // 0x167F, 0x2027, 0x202A, 0x205E, 0x2060), so the bounds must be exact; 0x180E, 0x200B and
    // 0xFEFF are invisible yet must not count.
    const std::vector<char32_t> not_white = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,
                                             0x7F,   0x84,   0x86,   0x9F,   0xA1,   0x167F,
                                             0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                                             0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    // The hex code point is streamed only on failure, to name the character that failed.
    for (char32_t c : white) EXPECT_TRUE(html::is_white_space(c)) << std::hex << unsigned(c);
    for (char32_t c : not_white) EXPECT_FALSE(html::is_white_space(c)) << std::hex << unsigned(c);
}

TEST(WhiteSpace, TrimSplitNormalize) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::vector<std::string> pieces;
        std::string normalized;
    };
    // Each row gives the raw text, the trimmed text, the pieces and the text joined by single
    // ASCII spaces. For example, no-break space, space, "Proc.", U+202F, "123/24", U+3000 trims to
    // the inner part and keeps U+202F. Split then cuts at that U+202F, and normalizing gives
    // "Proc. 123/24".
    const std::vector<Case> cases = {
        {"", "", {}, ""},
        {" \t\r\n", "", {}, ""},
        {"abc", "abc", {"abc"}, "abc"},
        {"\xC2\xA0 Proc.\xE2\x80\xAF" "123/24\xE3\x80\x80",
         "Proc.\xE2\x80\xAF" "123/24", {"Proc.", "123/24"}, "Proc. 123/24"},
        {"a\xE2\x80\xA8\xE2\x80\xA9" "b\x0B\x0C" "c\xC2\x85", "a\xE2\x80\xA8\xE2\x80\xA9" "b\x0B\x0C" "c",
         {"a", "b", "c"}, "a b c"},
        // U+200B is not white space
        {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B", {"\xE2\x80\x8B" "a\xE2\x80\x8B"},
         "\xE2\x80\x8B" "a\xE2\x80\x8B"},
        {"  Ação   Cível  ", "Ação   Cível", {"Ação", "Cível"}, "Ação Cível"},
        // invalid bytes are never white space, even a cut-off no-break space
        {" \xFF ", "\xFF", {"\xFF"}, "\xFF"},
        {"a \xC2", "a \xC2", {"a", "\xC2"}, "a \xC2"},
        // trimmed from the end by whole characters: U+200A, U+1680, U+205F; an invalid lead
        // byte before a no-break space stays
        {"\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\x8A", "x", {"x"}, "x"},
        {"\xE2\xC2\xA0", "\xE2", {"\xE2"}, "\xE2"},
        {"\xC2 \xA0", "\xC2 \xA0", {"\xC2", "\xA0"}, "\xC2 \xA0"},
        {"\xE2\x80 x", "\xE2\x80 x", {"\xE2\x80", "x"}, "\xE2\x80 x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(html::trim(c.text), c.trimmed);
        std::vector<std::string> pieces;
        // Each piece is copied into a std::string so that the comparison with the expected vector
        // is by value.
        for (auto p : html::split_white_space(c.text)) pieces.emplace_back(p);
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(html::normalize_whitespace(c.text), c.normalized);
    }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    // Only A to Z change; the UTF-8 bytes of accented capitals pass through untouched.
    EXPECT_EQ(html::ascii_lower("ABC xyz 09 ÁÇÉ Erro.ASPX"), "abc xyz 09 ÁÇÉ erro.aspx");
    struct Case {
        std::string a, b;
        bool equal;
    };
    // "[" and "{", like "@" and "`", differ only in bit 0x20, the bit a case fold flips. They must
    // stay unequal, so folding has to check the letter range first.
    const std::vector<Case> cases = {
        {"Lidas", "LIDAS", true}, {"", "", true},      {"abc", "abcd", false},
        {"Ç", "ç", false},        {"É1", "é1", false}, {"a-b", "A-B", true},
        {"[", "{", false},        {"@", "`", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Both orders are tried, so the comparison must be symmetric.
        EXPECT_EQ(html::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(AsciiCase, ContainsFoldsOnlyAsciiLettersInPlace) {
    struct Case {
        std::string text, needle;
        bool found;
    };
    // The long row is built with an explicit length of 17 so its NUL byte is kept. The match must
    // be found past that NUL and the invalid bytes around it. An empty needle counts as found.
    const std::vector<Case> cases = {
        {"x/ERRO.ASPX", "erro.aspx", true},
        {"Erro.aspx?q=1", "erro.aspx", true},     // at the start
        {"a erro.asp", "erro.aspx", false},       // cut at the end
        {"erro_aspx", "erro.aspx", false},
        {"N\xC3\xA3o", "n\xC3\xA3o", true},      // the accented byte compared exactly
        {"N\xC3\x83O", "n\xC3\xA3o", false},     // accented capitals do not fold
        {"[x]", "{x}", false},                     // 0x5B and 0x7B differ by the case bit only
        {"@", "`", false},
        {std::string("\xFF\0 CITIUS - Erro\xC3", 17) + " inesperado\xFE", "citius - erro", true},
        {"abc", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(html::ascii_icontains(c.text, c.needle), c.found) << c.text;
}

TEST(LossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A truncated but valid prefix becomes one replacement; a byte that cannot start or continue
    // the sequence gets its own. For example, E0 80 AF: after E0 only A0 to BF may follow, so E0
    // stands alone, then 80 and AF are lone continuations, giving three replacements.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"ação € \xF0\x9F\x98\x80", "ação € \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // truncated sequences: one replacement for the whole prefix
        {"\xC3", R},
        {"a\xE2\x82" "b", "a" + R + "b"},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98" "a", R + "a"},
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // lone continuation bytes and bytes that never start a sequence
        {"\x80", R},
        {"\x80\xBF", R + R},
        {"\xFF\xFE", R + R},
        {"\xF5\x80", R + R},
        // overlong forms
        {"\xC0\xAF", R + R},
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},
        {"\xF0\x80\x80\xAF", R + R + R + R},
        // surrogates and code points above U+10FFFF
        {"\xED\xA0\x80", R + R + R},
        {"\xED\xBF\xBF", R + R + R},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF
        {"\xF4\x90\x80\x80", R + R + R + R},
        // ISO-8859-1 accented letters
        {"a\xE7\xE3o", "a" + R + R + "o"},
    };
    // is_valid_utf8 must be true exactly when decoding changes nothing. Re-encoding the UTF-32
    // decode must give the same text, so both decoders apply one replacement rule.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(html::decode_utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(html::is_valid_utf8(c.bytes), c.bytes == c.text);
        std::string back;
        for (char32_t ch : html::decode_utf32_lossy(c.bytes)) html::append_utf8(back, ch);
        EXPECT_EQ(back, c.text);
    }
}

TEST(Encoders, PercentEncodedIds) {
    struct Case {
        std::string value, encoded;
    };
    // Only ASCII letters and digits pass. Every other byte, even "-._~", becomes %XX with
    // upper-case hex; "ç" is two UTF-8 bytes, so it gives two escapes.
    const std::vector<Case> cases = {
        {"", ""},
        {"12/34 5", "12%2F34%205"},
        {"AZaz09", "AZaz09"},
        {"ç", "%C3%A7"},
        {"-", "%2D"},
        {"*._~+%", "%2A%2E%5F%7E%2B%25"},
        {"\xFF\x01", "%FF%01"},
    };
    for (const auto& c : cases) EXPECT_EQ(citius::client::percent_encode_id(c.value), c.encoded);
}

TEST(Encoders, FormUrlencoded) {
    struct Case {
        FormFields fields;
        std::string body;
    };
    // Unlike percent_encode_id, space becomes "+" and "*-._" pass as they are, while "~" is
    // escaped. Names and values are both encoded, and pairs are joined by "&" in the given order.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"__EVENTTARGET", ""}, {"txtUserName", "a b&c"}}, "__EVENTTARGET=&txtUserName=a+b%26c"},
        {{{"k", "*-._"}}, "k=*-._"},
        {{{"n", "ção"}}, "n=%C3%A7%C3%A3o"},
        {{{"a=b", "c&d+e"}}, "a%3Db=c%26d%2Be"},
        {{{"x", "~%/\r\n"}}, "x=%7E%25%2F%0D%0A"},
        // order and repeated names are kept
        {{{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
    };
    for (const auto& c : cases) EXPECT_EQ(citius::client::form_urlencode(c.fields), c.body);
}

}  // namespace
