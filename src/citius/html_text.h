#pragma once
// Text helpers shared by every page reader: the Unicode White_Space set, ASCII-only case
// handling and lossy UTF-8 decoding. Pure functions, no failure values.

#include <string>
#include <string_view>
#include <vector>

namespace citius::html {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes white space at both ends (text is read as UTF-8; invalid bytes are not white space).
std::string_view trim(std::string_view text);
// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces joined by one U+0020.
std::string normalize_whitespace(std::string_view text);

// Lower-cases ASCII A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);
// Equal length and equal bytes, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` holds `needle` with ASCII letters compared without case (other bytes exactly), found in
// place: no lower-cased copy of a large body is made.
bool ascii_icontains(std::string_view text, std::string_view needle);

// UTF-8 decoding where each maximal invalid subsequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
std::u32string decode_utf32_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

}  // namespace citius::html
