#pragma once
// Internal: the nesting bound applied to every text before gumbo parses it. Only html*.cpp
// include it.
//
// Works around gumbo 0.10.1's tree builder, which rescans its stack of open elements (and
// rebuilds its list of active formatting elements) for every tag, so its work grows with the
// square of the nesting depth: 128k nested divs took about 50 s, 4,096 nested tables 10 s,
// 2,000 unclosed fonts in sibling divs 10 s. Real pages nest a few dozen levels. A cheap scan
// follows the tags roughly as the tree builder would and drops the start and end tags that would
// nest past the bound; their text stays. Pages within the bound are parsed unchanged.
// It can go when the packaged gumbo bounds its own depth (e.g. a max-tree-depth option).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace citius::html::nesting {

// Open elements a page may nest: far above real pages (a few dozen levels), and low enough that
// readers which take the text of nested elements stay cheap (their work grows with depth times
// page size). Elements whose end tag may be left out (p, li, td, ...) and void elements are not
// counted; a table counts for the section, row and cell it brings.
inline constexpr std::size_t kMaxDepth = 1024;
// Formatting elements (b, font, ...) the tree builder keeps to reopen around later text; each
// one more is rebuilt at every run of text, so this is kept far smaller.
inline constexpr std::size_t kMaxFormatting = 64;

// `html` without the tags nested past the bounds, or none when nothing is (the usual case).
std::optional<std::string> drop_overdeep_tags(std::string_view html);

}  // namespace citius::html::nesting
