/*
 * Decodes UTF-8 one character at a time through next_char, which backs trimming, white-space
 * splitting, lossy decoding and validation, while callers take a one-byte path for ASCII. White
 * space is the Unicode White_Space set: it is tested on decoded characters at the start of text
 * and while splitting, and at the end of text by matching the UTF-8 bytes of the same characters.
 * Invalid bytes never count as white space, and the lossy decoders turn each failed read into one
 * U+FFFD. Case handling touches ASCII letters only.
 */
#include "citius/html_text.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace citius::html {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at i and advances i. An invalid sequence yields nullopt and advances
// past its maximal valid prefix (at least one byte), as the WHATWG decoder does.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
    // Callers must pass i < s.size(); a byte below 0x80 is a whole character.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    // Only the first continuation byte gets narrowed bounds, which rule out overlong forms,
    // surrogates and code points above U+10FFFF: after E0 it must be A0..BF, after ED 80..9F,
    // after F0 90..BF, after F4 80..8F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Lead bytes 80..C1 and F5..FF are never valid, so exactly one byte is consumed.
        ++i;
        return std::nullopt;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        // On a short or bad sequence, i stays on the offending byte so the next read starts there:
        // for E2 82 41, the call consumes E2 82 and fails, then 41 decodes as 'A'.
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return std::nullopt;
        lo = 0x80;
        hi = 0xBF;
        // Worked example E2 82 AC: cp starts at 2, becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

bool is_ascii_white(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// Bytes of the white-space character that `text` ends with, or 0. A multi-byte one found at
// the end is a whole character whatever precedes it: its lead byte cannot continue another.
std::size_t white_space_at_end(std::string_view text) {
    if (text.empty()) return 0;
    const auto b = static_cast<unsigned char>(text.back());
    if (b < 0x80) return is_ascii_white(b) ? 1 : 0;
    const auto ends = [&](std::string_view tail) { return text.ends_with(tail); };
    if (ends("\xC2\x85") || ends("\xC2\xA0")) return 2;
    if (ends("\xE1\x9A\x80") || ends("\xE2\x81\x9F") || ends("\xE3\x80\x80")) return 3;
    // E2 80 followed by 80..8A, A8, A9 or AF encodes U+2000..U+200A, U+2028, U+2029 and U+202F;
    // U+205F is E2 81 9F and is matched on the line above.
    if (text.size() >= 3 && text.substr(text.size() - 3, 2) == "\xE2\x80" &&
        ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF)) {
        return 3;
    }
    return 0;
}

}  // namespace

// The front is decoded forward; the back is stripped one character at a time by byte matching, so
// nothing is decoded backwards. An invalid byte stops trimming on either side.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t i = start;
        auto c = next_char(text, i);
        if (!c || !is_white_space(*c)) break;
        start = i;
    }
    text.remove_prefix(start);
    while (const std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t piece_start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t at = i;
        const auto b = static_cast<unsigned char>(text[i]);
        bool white;
        if (b < 0x80) {
            white = is_ascii_white(b);
            ++i;
        } else {
            auto c = next_char(text, i);
            // A failed decode counts as piece content, so invalid bytes stay inside the pieces.
            white = c && is_white_space(*c);
        }
        if (white) {
            if (piece_start != std::string_view::npos) {
                // Pieces are views into text and are valid only while its storage lives.
                pieces.push_back(text.substr(piece_start, at - piece_start));
                piece_start = std::string_view::npos;
            }
        } else if (piece_start == std::string_view::npos) {
            piece_start = at;
        }
    }
    // Flushes a piece that runs to the end of text.
    if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
    return pieces;
}

// For example, two spaces, a, tab, space, b, two spaces becomes "a b"; all-white or empty input
// gives an empty string.
std::string normalize_whitespace(std::string_view text) {
    std::string out;
    for (auto piece : split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool ascii_icontains(std::string_view text, std::string_view needle) {
    const auto fold = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // Hash and equality both fold case, so they agree, which the searcher needs to match "ABC"
    // against "abc".
    const auto hash = [&](char c) { return std::hash<char>()(fold(c)); };
    const auto equal = [&](char a, char b) { return fold(a) == fold(b); };
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end(), hash, equal);
    return std::search(text.begin(), text.end(), searcher) != text.end();
}

// The byte count follows the code-point range: U+FFFD falls in the third branch and comes out as
// EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    // Valid input is copied whole, skipping the per-character loop.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each replaced byte grows by up to three, so the extra 16 only softens early reallocations.
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t at = i;
        auto c = next_char(bytes, i);
        if (c) {
            // A valid character is copied as its original bytes, not re-encoded.
            out.append(bytes.substr(at, i - at));
        } else {
            append_utf8(out, kReplacement);
        }
    }
    return out;
}

std::u32string decode_utf32_lossy(std::string_view bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = next_char(bytes, i);
        // One U+FFFD per failed read, matching decode_utf8_lossy's grouping.
        out += c ? *c : kReplacement;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // Valid exactly when no read fails; next_char advances i on its own.
        if (!next_char(bytes, i)) return false;
    }
    return true;
}

}  // namespace citius::html
