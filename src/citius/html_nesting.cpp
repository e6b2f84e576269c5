// The nesting bound's scan (see html_nesting.h): a small tokenizer and a rough model of the
// HTML tree builder's stack of open elements and list of active formatting elements. It only
// has to agree with gumbo on how deep a page nests: pages within the bound are handed to gumbo
// unchanged whatever the model thinks, so its rough edges can only affect pages that nest past
// thousands of levels.

#include "citius/html_nesting.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace citius::html::nesting {

namespace {

// Namespace of an open element. foreign() uses it to decide whether start tags are read as svg or
// math content or as HTML.
enum class Ns : std::uint8_t { Html, Svg, Math };

// The tokenizer's five white space bytes: space, tab, LF, FF and CR. Vertical tab is not among
// them.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only. Bytes of multi-byte UTF-8 sequences pass through unchanged, so non-ASCII tag names
// are lowered only in their ASCII letters.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares case-insensitively, lowering only `s`, so `lower_word` must already be lower-case. `at`
// must not pass `s.size()`, because the unsigned subtraction is the whole length check. For
// example, "</SCRIPT>" with at 2 and "script" gives true.
bool iequals_prefix(std::string_view s, std::size_t at, std::string_view lower_word) {
    if (s.size() - at < lower_word.size()) return false;
    for (std::size_t k = 0; k < lower_word.size(); ++k)
        if (lower(s[at + k]) != lower_word[k]) return false;
    return true;
}

// Views into the scanned page, valid while it lives. The value is without its quotes and with no
// references decoded.
struct Attr {
    std::string_view name;  // as written
    std::string_view value;
};

// One tag as read_tag found it. `begin` is its "<" and `end_at` is just past its ">"; cut() uses
// these to leave the bytes out.
struct Tag {
    bool end = false;
    bool self_closing = false;
    std::string name;  // lower-case
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::size_t begin = 0, end_at = 0;  // the tag's bytes
    std::vector<Attr> attrs;
};

// A linear search of a short literal list, used where a test is not made for every element of the
// stack.
bool in(GumboTag t, std::initializer_list<GumboTag> set) {
    return std::find(set.begin(), set.end(), t) != set.end();
}

// A set of tags with constant-time lookup, for the tests made on every element of the stack.
class TagSet {
public:
    // Marks each listed tag. Being constexpr, the tables below are built at compile time.
    constexpr TagSet(std::initializer_list<GumboTag> tags) {
        for (GumboTag t : tags) has_[t] = true;
    }
    // The range check keeps out-of-range GumboTag values from indexing past the array.
    // GUMBO_TAG_LAST itself is a valid index, since the array holds LAST + 1 entries.
    constexpr bool operator()(GumboTag t) const { return t >= 0 && t <= GUMBO_TAG_LAST && has_[t]; }

private:
    std::array<bool, GUMBO_TAG_LAST + 1> has_{};
};

// The elements that end a default-scope search in boundary(). The list item and button scopes add
// ol and ul, or button, to these.
constexpr TagSet kScopeBoundary{GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE,
                                GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
                                GUMBO_TAG_TEMPLATE};
// Elements that push_formatting lists and that an end tag closes through close_formatting.
constexpr TagSet kFormatting{GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                             GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                             GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U};
// Known HTML elements that are not "special" to the tree builder (formatting ones aside).
constexpr TagSet kOrdinary{
    GUMBO_TAG_SPAN, GUMBO_TAG_LABEL, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_RB,
    GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC, GUMBO_TAG_RUBY, GUMBO_TAG_CITE, GUMBO_TAG_Q,
    GUMBO_TAG_DFN, GUMBO_TAG_ABBR, GUMBO_TAG_DATA, GUMBO_TAG_TIME, GUMBO_TAG_VAR, GUMBO_TAG_SAMP,
    GUMBO_TAG_KBD, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_MARK, GUMBO_TAG_BDI, GUMBO_TAG_BDO,
    GUMBO_TAG_INS, GUMBO_TAG_DEL, GUMBO_TAG_VIDEO, GUMBO_TAG_AUDIO, GUMBO_TAG_CANVAS, GUMBO_TAG_MAP,
    GUMBO_TAG_LEGEND, GUMBO_TAG_OUTPUT, GUMBO_TAG_PROGRESS, GUMBO_TAG_METER, GUMBO_TAG_DATALIST,
    GUMBO_TAG_ACRONYM, GUMBO_TAG_BLINK, GUMBO_TAG_MULTICOL, GUMBO_TAG_SPACER, GUMBO_TAG_NEXTID,
    GUMBO_TAG_MENUITEM, GUMBO_TAG_MATH, GUMBO_TAG_SVG, GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN,
    GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_MGLYPH, GUMBO_TAG_MALIGNMARK, GUMBO_TAG_ANNOTATION_XML,
    GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_UNKNOWN, GUMBO_TAG_LAST};

// Void elements are never pushed. start_tag only closes a p or reopens formatting elements for
// them, and html_weight gives them 0.
bool is_void(GumboTag t) {
    return in(t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                  GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR,
                  GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN,
                  GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
                  GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_ISINDEX});
}

bool is_formatting(GumboTag t) { return kFormatting(t); }

// A new heading closes a heading on top of the stack, and any heading end tag closes whichever
// heading is nearest in scope.
bool is_heading(GumboTag t) {
    return in(t, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                  GUMBO_TAG_H6});
}

// Start tags that close an open p and are then inserted as blocks.
bool is_block(GumboTag t) {
    // End tags of these close through the matching element in default scope (see end_tag).
    return in(t, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
                  GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV,
                  GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                  GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN,
                  GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_SECTION,
                  GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_PRE, GUMBO_TAG_LISTING});
}

// Elements whose content the tokenizer reads as text up to their own end tag.
bool is_raw_text(GumboTag t) {
    // Their start tag is stacked with weight 0. skip_raw_text then moves i_ to their end tag, so a
    // "<" inside them never opens a tag.
    return in(t, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                  GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
}

// Start tags that leave svg and math content.
bool is_breakout(const Tag& t) {
    // A font tag leaves foreign content only when it carries color, face or size, with names
    // compared case-insensitively. For example, <font COLOR=red> breaks out and <font x=1> stays
    // svg.
    if (t.tag == GUMBO_TAG_FONT) {
        for (const Attr& a : t.attrs) {
            std::string n;
            for (char c : a.name) n += lower(c);
            if (n == "color" || n == "face" || n == "size") return true;
        }
        return false;
    }
    // These leave foreign content whatever their attributes.
    return is_heading(t.tag) ||
           in(t.tag, {GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
                      GUMBO_TAG_BR, GUMBO_TAG_CENTER, GUMBO_TAG_CODE, GUMBO_TAG_DD,
                      GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_EMBED,
                      GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI,
                      GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR,
                      GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S,
                      GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE,
                      GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U,
                      GUMBO_TAG_UL, GUMBO_TAG_VAR});
}

// An entry of the model's stack of open elements.
struct Open {
    GumboTag tag;
    // 0 for known tags; names_ holds "" at that index.
    std::uint32_t name;  // index into the unknown names, for GUMBO_TAG_UNKNOWN
    Ns ns;
    // What the element adds to depth_. It is 0 for elements the bound does not count, such as
    // table parts, implied elements and raw-text elements.
    std::uint8_t weight;
    // Set for applet, marquee, object, template, td, th and caption. Taking such an element clears
    // the formatting list back through its marker.
    bool marker;          // a scope marker in the formatting list goes with it
    // Links the element to its Fmt by id. Ids are never reused, so a link to an erased entry finds
    // nothing.
    std::uint32_t fmt;    // its entry in the formatting list, 0 for none
};

// An entry of the list of active formatting elements, or a scope marker.
struct Fmt {
    std::uint32_t id;  // 0: a scope marker
    GumboTag tag;
    // The same for elements with the same tag and the same attribute set, whatever the attribute
    // order.
    std::uint64_t key;  // tag and attributes, for the three-of-a-kind rule
    // False once its element left the stack. Such entries are counted in pending_ and reopened by
    // reconstruct().
    bool in_stack;
};

// One pass over a page. The tokenizer methods move i_ and call start_tag, end_tag and text, which
// update the stack model. Tags that would nest past kMaxDepth, or overfill the formatting list,
// are cut from the output copy. run() reads from i_ 0, so an instance serves one run.
class Scan {
public:
    explicit Scan(std::string_view s) : s_(s) {}

    // Gives nullopt when no tag was dropped, so nothing is copied. Otherwise it gives the page
    // with the dropped tags' bytes removed.
    std::optional<std::string> run() {
        std::size_t text_from = 0;
        while (i_ < s_.size()) {
            // Jumps to the next "<". The bytes before it go to text(), which may reopen formatting
            // elements.
            const void* lt = std::memchr(s_.data() + i_, '<', s_.size() - i_);
            const std::size_t at = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - s_.data())
                                      : s_.size();
            text(s_.substr(text_from, at - text_from));
            if (at == s_.size()) break;
            i_ = at;
            markup();
            // Text resumes where markup() stopped. After a raw-text start tag that is the
            // element's end tag, so script and style contents never reach text().
            text_from = i_;
            // After a plaintext start tag the rest of the page is text, so scanning ends.
            if (plaintext_) break;
        }
        if (!dropping_) return std::nullopt;
        // The tail after the last cut tag.
        out_.append(s_.substr(kept_to_));
        return std::move(out_);
    }

private:
    // ---- tokenizer ----

    void markup() {
        const std::size_t at = i_;
        // '\0' when "<" is the last byte; it then falls to the lone "<" case.
        const char c = at + 1 < s_.size() ? s_[at + 1] : '\0';
        if (c == '!') {
            if (s_.compare(at, 4, "<!--") == 0) {
                skip_comment(at + 4);
            } else if (foreign() && s_.compare(at, 9, "<![CDATA[") == 0) {
                skip_past(at + 9, "]]>");
            } else {
                // Doctypes and other "<!" markup run to the next ">".
                skip_past(at + 2, ">");
            }
        } else if (c == '?') {
            // "<?" opens a bogus comment up to the next ">".
            skip_past(at + 2, ">");
        } else if (c == '/') {
            const char d = at + 2 < s_.size() ? s_[at + 2] : '\0';
            if (is_alpha(d)) {
                Tag t;
                if (read_tag(at, true, t)) end_tag(t);
            } else if (d == '>') {
                // "</>" is skipped and produces nothing.
                i_ = at + 3;
            } else if (at + 2 >= s_.size()) {
                // "</" at the very end consumes the rest.
                i_ = s_.size();
            } else {
                // "</" followed by a non-letter is a bogus comment up to ">".
                skip_past(at + 2, ">");
            }
        } else if (is_alpha(c)) {
            Tag t;
            if (read_tag(at, false, t)) start_tag(t);
        } else {
            i_ = at + 1;  // a lone "<" is text
        }
    }

    // An unterminated construct consumes the rest of the page. min() keeps the search start within
    // the text.
    void skip_past(std::size_t from, std::string_view end) {
        const std::size_t e = s_.find(end, std::min(from, s_.size()));
        i_ = e == std::string_view::npos ? s_.size() : e + end.size();
    }

    // "<!-->" and "<!--->" end at once. Otherwise the comment ends at the first "--" followed by
    // ">" or "!>". The search restarts one byte on, so in "--->" the second "--" is found and ends
    // it.
    void skip_comment(std::size_t from) {
        if (from < s_.size() && s_[from] == '>') { i_ = from + 1; return; }
        if (s_.compare(from, 2, "->") == 0) { i_ = from + 2; return; }
        std::size_t k = from;
        while (true) {
            const std::size_t e = s_.find("--", k);
            if (e == std::string_view::npos) { i_ = s_.size(); return; }
            if (s_.compare(e + 2, 1, ">") == 0) { i_ = e + 3; return; }
            if (s_.compare(e + 2, 2, "!>") == 0) { i_ = e + 4; return; }
            k = e + 1;
        }
    }

    // A tag from its "<" with its name and attributes; false when the text ends inside it
    // (the tokenizer then drops it).
    bool read_tag(std::size_t at, bool end, Tag& t) {
        t.end = end;
        t.begin = at;
        // The name starts after "<" or "</" and runs to white space, "/" or ">". It is lowered as
        // it is read.
        std::size_t k = at + (end ? 2 : 1);
        while (k < s_.size() && !is_ws(s_[k]) && s_[k] != '/' && s_[k] != '>') t.name += lower(s_[k++]);
        // Names gumbo does not know give GUMBO_TAG_UNKNOWN. Their lowered name then stays in
        // `t.name` for matching by name.
        t.tag = gumbo_tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()));
        while (true) {
            while (k < s_.size() && is_ws(s_[k])) ++k;
            // Text ending inside a tag: the tag is neither modelled nor cut.
            if (k >= s_.size()) return eof_in_tag();
            if (s_[k] == '>') break;
            // "/>" marks the tag self-closing. A "/" not followed by ">" is skipped like white
            // space.
            if (s_[k] == '/') {
                if (k + 1 < s_.size() && s_[k + 1] == '>') {
                    t.self_closing = true;
                    ++k;
                    break;
                }
                ++k;
                continue;
            }
            // The first name byte is taken unconditionally, so a leading "=" belongs to the name.
            const std::size_t name_from = k++;
            while (k < s_.size() && !is_ws(s_[k]) && s_[k] != '/' && s_[k] != '>' && s_[k] != '=') ++k;
            Attr a{s_.substr(name_from, k - name_from), {}};
            std::size_t j = k;
            while (j < s_.size() && is_ws(s_[j])) ++j;
            // A value follows "=" after optional white space. Without "=" the attribute has an
            // empty value.
            if (j < s_.size() && s_[j] == '=') {
                k = j + 1;
                while (k < s_.size() && is_ws(s_[k])) ++k;
                if (k >= s_.size()) return eof_in_tag();
                if (s_[k] == '"' || s_[k] == '\'') {
                    // A quoted value runs to the same quote, across ">" and newlines. A missing
                    // closing quote means the text ended inside the tag.
                    const std::size_t close = s_.find(s_[k], k + 1);
                    if (close == std::string_view::npos) return eof_in_tag();
                    a.value = s_.substr(k + 1, close - k - 1);
                    k = close + 1;
                } else {
                    // An unquoted value stops at white space or ">", so "/" is part of it.
                    const std::size_t value_from = k;
                    while (k < s_.size() && !is_ws(s_[k]) && s_[k] != '>') ++k;
                    a.value = s_.substr(value_from, k - value_from);
                }
            }
            t.attrs.push_back(a);
        }
        // `k` is at the ">", so the tag's bytes end one past it.
        t.end_at = k + 1;
        i_ = t.end_at;
        return true;
    }

    // Moving i_ to the end stops run(). The unfinished tag's bytes stay in the output as they
    // were.
    bool eof_in_tag() {
        i_ = s_.size();
        return false;
    }

    // Text up to the end tag of a raw-text element, which is then read as a tag.
    void skip_raw_text(std::string_view name) {
        // Looks for "</", then the element's name in any case, then white space, "/", ">" or the
        // end of text. In "</scriptx></script>" the first candidate fails on the "x". i_ is left
        // at the "<", so markup() next reads the end tag. Without one, the rest of the page is raw
        // text.
        std::size_t k = i_;
        while (true) {
            const std::size_t lt = s_.find("</", k);
            if (lt == std::string_view::npos) { i_ = s_.size(); return; }
            const std::size_t after = lt + 2 + name.size();
            if (iequals_prefix(s_, lt + 2, name) &&
                (after >= s_.size() || is_ws(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
                i_ = lt;
                return;
            }
            k = lt + 2;
        }
    }

    // ---- the tree builder's stack ----

    bool foreign() const { return !stack_.empty() && stack_.back().ns != Ns::Html && !integration(stack_.back()); }

    // Foreign elements whose content is read as HTML: svg foreignObject, desc and title, and the
    // listed MathML elements. foreign() is false while one of these is on top.
    static bool integration(const Open& o) {
        if (o.ns == Ns::Svg) return in(o.tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE});
        if (o.ns == Ns::Math)
            return in(o.tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT,
                              GUMBO_TAG_ANNOTATION_XML});
        return false;
    }

    // A foreign element counts as special only at an integration point. An HTML element is special
    // unless it is formatting or in kOrdinary, so unknown tags are ordinary.
    static bool special(const Open& o) {
        if (o.ns != Ns::Html) return integration(o);
        return !kFormatting(o.tag) && !kOrdinary(o.tag);
    }

    enum class Scope { Default, ListItem, Button, Table, Select };

    // Foreign elements bound the default, list item and button scopes only at integration points,
    // and never the table or select scopes. In select scope every element other than option and
    // optgroup is a boundary.
    static bool boundary(const Open& o, Scope scope) {
        if (o.ns != Ns::Html) return scope != Scope::Table && scope != Scope::Select && integration(o);
        switch (scope) {
            case Scope::Table:
                return o.tag == GUMBO_TAG_HTML || o.tag == GUMBO_TAG_TABLE || o.tag == GUMBO_TAG_TEMPLATE;
            case Scope::Select:
                return o.tag != GUMBO_TAG_OPTION && o.tag != GUMBO_TAG_OPTGROUP;
            case Scope::ListItem:
                if (o.tag == GUMBO_TAG_OL || o.tag == GUMBO_TAG_UL) return true;
                break;
            case Scope::Button:
                if (o.tag == GUMBO_TAG_BUTTON) return true;
                break;
            case Scope::Default:
                break;
        }
        return kScopeBoundary(o.tag);
    }

    // Unknown tags compare by their stored lower-case name.
    bool same(const Open& o, const Tag& t) const {
        if (o.tag != t.tag) return false;
        return t.tag != GUMBO_TAG_UNKNOWN || names_[o.name] == t.name;
    }

    // Index of the topmost HTML element for which `is` holds, searching down to a scope
    // boundary; -1 when there is none in scope.
    template <typename F>
    long in_scope(F&& is, Scope scope) const {
        // Searches stop at once when no element could match: deep stacks stay cheap.
        for (long k = static_cast<long>(stack_.size()) - 1; k >= 0; --k) {
            const Open& o = stack_[static_cast<std::size_t>(k)];
            if (o.ns == Ns::Html && is(o)) return k;
            if (boundary(o, scope)) return -1;
        }
        return -1;
    }
    long in_scope(GumboTag tag, Scope scope) const {
        // open_ counts only HTML-namespace elements. When none with this tag is open, the answer
        // comes without walking the stack.
        if (open_[tag] == 0) return -1;
        return in_scope([tag](const Open& o) { return o.tag == tag; }, scope);
    }

    bool any_open(std::initializer_list<GumboTag> tags) const {
        for (GumboTag t : tags)
            if (open_[t] > 0) return true;
        return false;
    }

    // Includes formatting elements waiting to be reopened, since reconstruct() pushes each back
    // with weight 1 before later content. For example, depth_ 10 with 2 pending gives 12.
    std::size_t depth() const { return depth_ + pending_; }

    // Leaves a tag's bytes out of the text handed to gumbo.
    void cut(const Tag& t) {
        // The first cut switches to copying, reserving the page size because the copy never grows
        // past it. Tags are cut in page order, so kept_to_ only moves forward.
        if (!dropping_) {
            dropping_ = true;
            out_.reserve(s_.size());
        }
        out_.append(s_.substr(kept_to_, t.begin - kept_to_));
        kept_to_ = t.end_at;
    }

    std::size_t& owed(const Tag& t) {
        // Unknown names are counted in a map by lowered name, known tags in the array.
        return t.tag == GUMBO_TAG_UNKNOWN ? owed_unknown_[t.name] : owed_[t.tag];
    }

    // Drops a start tag that would nest too deep; later end tags of that name go with it.
    void drop(const Tag& t) {
        // Each dropped start tag owes one end tag of its name. end_tag cuts that many later end
        // tags, so dropping one <div> also cuts the next </div> that is not matched in foreign
        // content. This keeps the remaining divs balanced.
        cut(t);
        ++owed(t);
    }

    // Pushes an element the bound has let through.
    void push(const Tag& t, Ns ns, std::uint8_t weight, bool marker = false) {
        // Each unknown element stores its name, repeats included, so same() and end_tag can match
        // it by name.
        std::uint32_t name = 0;
        if (t.tag == GUMBO_TAG_UNKNOWN) {
            name = static_cast<std::uint32_t>(names_.size());
            names_.push_back(t.name);
        }
        stack_.push_back(Open{t.tag, name, ns, weight, marker, 0});
        if (ns == Ns::Html) ++open_[t.tag];
        depth_ += weight;
        // The marker stops last_marker(), fmt_entry() and reconstruct() from reaching formatting
        // entries listed outside this element.
        if (marker) fmt_.push_back(Fmt{0, GUMBO_TAG_UNKNOWN, 0, false});
    }

    // Gives the index just past the last marker, or 0 when there is none. For example, [b, marker,
    // i] gives 2.
    std::size_t last_marker() const {
        for (std::size_t k = fmt_.size(); k > 0; --k)
            if (fmt_[k - 1].id == 0) return k;
        return 0;
    }

    // Searches back only to the last marker. Id 0 (no entry) gives null.
    Fmt* fmt_entry(std::uint32_t id) {
        if (id == 0) return nullptr;
        for (std::size_t k = fmt_.size(); k > 0 && fmt_[k - 1].id != 0; --k)
            if (fmt_[k - 1].id == id) return &fmt_[k - 1];
        return nullptr;
    }

    void erase_fmt(std::size_t k) {
        // An entry whose element is not open was counted in pending_, so the count drops with it.
        if (!fmt_[k].in_stack) --pending_;
        fmt_.erase(fmt_.begin() + static_cast<long>(k));
    }

    // Takes one element off the stack; a formatting element stays listed, to be rebuilt.
    void take(std::size_t k) {
        // Copied before erase, which would leave a reference dangling. Its still-listed formatting
        // entry becomes pending, and taking a marker element clears the list back through its
        // marker.
        const Open o = stack_[k];
        stack_.erase(stack_.begin() + static_cast<long>(k));
        if (o.ns == Ns::Html) --open_[o.tag];
        depth_ -= o.weight;
        if (Fmt* f = fmt_entry(o.fmt); f && f->in_stack) {
            f->in_stack = false;
            ++pending_;
        }
        if (o.marker) {
            while (!fmt_.empty() && fmt_.back().id != 0) erase_fmt(fmt_.size() - 1);
            if (!fmt_.empty()) fmt_.pop_back();
        }
    }

    void pop_through(long k) {
        // Pops from the top down to and including index k. A negative k, as in_scope gives when
        // nothing is in scope, does nothing.
        if (k < 0) return;
        while (static_cast<long>(stack_.size()) > k) take(stack_.size() - 1);
    }

    // A p closes in button scope, so a button between stops it.
    void close_p() { pop_through(in_scope(GUMBO_TAG_P, Scope::Button)); }

    // Reopens the listed formatting elements that were closed around the next content.
    void reconstruct() {
        // Finds the earliest closed entry after the last open entry or marker, then reopens each
        // closed one from there with weight 1 and its old id. For example, [b open, i closed, u
        // closed] reopens i, then u.
        if (pending_ == 0) return;
        std::size_t k = fmt_.size();
        while (k > 0 && fmt_[k - 1].id != 0 && !fmt_[k - 1].in_stack) --k;
        for (; k < fmt_.size(); ++k) {
            Fmt& f = fmt_[k];
            if (f.in_stack) continue;
            stack_.push_back(Open{f.tag, 0, Ns::Html, 1, false, f.id});
            ++open_[f.tag];
            f.in_stack = true;
            --pending_;
            ++depth_;
        }
    }

    // Attribute names are lowered and values kept as written, then the pairs are sorted so
    // attribute order does not matter. The hash is taken byte by byte, with a '\0' after each pair
    // and the tag mixed into the starting value.
    static std::uint64_t fmt_key(const Tag& t) {
        std::vector<std::string> attrs;
        for (const Attr& a : t.attrs) {
            std::string n;
            for (char c : a.name) n += lower(c);
            attrs.push_back(n + '=' + std::string(a.value));
        }
        std::sort(attrs.begin(), attrs.end());
        std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(t.tag);
        for (const std::string& a : attrs)
            for (char c : a + '\0') h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return h;
    }

    void push_formatting(const Tag& t, std::uint8_t weight) {
        const std::uint64_t key = fmt_key(t);
        // Only entries after the last marker are compared.
        const std::size_t from = last_marker();
        std::size_t alike = 0, first_alike = fmt_.size();
        for (std::size_t k = from; k < fmt_.size(); ++k) {
            if (fmt_[k].key != key) continue;
            if (alike++ == 0) first_alike = k;
        }
        // The earliest of three alike leaves the list (its element, if open, stays: ids are
        // never reused, so the stale link finds nothing).
        if (alike >= 3) erase_fmt(first_alike);
        push(t, Ns::Html, weight);
        // Ids start at 1, since 0 means a marker or no entry.
        const std::uint32_t id = ++next_fmt_;
        stack_.back().fmt = id;
        fmt_.push_back(Fmt{id, t.tag, key, true});
    }

    // The adoption agency, roughly: the formatting element leaves the stack; what was opened in
    // it is closed down to the last block inside it.
    void close_formatting(const Tag& t) {
        // Takes the latest listed entry with this tag after the last marker; with none, the tag is
        // treated as any other end tag. A listed entry whose element is closed is only removed.
        // The element is then sought on the stack down to a default-scope boundary.
        const std::size_t from = last_marker();
        std::size_t k = fmt_.size();
        while (k > from && fmt_[k - 1].tag != t.tag) --k;
        if (k == from) return any_other_end(t);
        const std::size_t f = k - 1;
        if (!fmt_[f].in_stack) return erase_fmt(f);
        const std::uint32_t id = fmt_[f].id;
        long at = -1;
        for (long j = static_cast<long>(stack_.size()) - 1; j >= 0; --j) {
            const Open& o = stack_[static_cast<std::size_t>(j)];
            if (o.fmt == id) { at = j; break; }
            if (boundary(o, Scope::Default)) return;  // not in scope: ignored
        }
        if (at < 0) return;
        long block = -1;
        // Finds the topmost special element above the formatting element. With none, popping
        // through it suffices. Otherwise the elements above that block are popped and the
        // formatting element is taken from under it. For example, [body, b, div, span] with </b>
        // leaves [body, div].
        for (long j = static_cast<long>(stack_.size()) - 1; j > at; --j)
            if (special(stack_[static_cast<std::size_t>(j)])) { block = j; break; }
        erase_fmt(f);  // it leaves the list: not to be reopened
        // Clears the link, so take() looks up no entry for one already erased.
        stack_[static_cast<std::size_t>(at)].fmt = 0;
        if (block < 0) return pop_through(at);
        pop_through(block + 1);
        take(static_cast<std::size_t>(at));
    }

    void any_other_end(const Tag& t) {
        // open_[GUMBO_TAG_UNKNOWN] counts every unknown element, so unknown end tags still walk
        // the stack when any is open.
        if (open_[t.tag] == 0) return;
        // Closes through the nearest HTML element of the same name. A special element in between
        // makes the end tag do nothing.
        for (long k = static_cast<long>(stack_.size()) - 1; k >= 0; --k) {
            const Open& o = stack_[static_cast<std::size_t>(k)];
            if (o.ns == Ns::Html && same(o, t)) return pop_through(k);
            if (special(o)) return;
        }
    }

    bool in_select() const {
        // True only when the top is a select, or option and optgroup elements sit directly above
        // one. For example, [select, optgroup, option] gives true.
        for (std::size_t k = stack_.size(); k > 0; --k) {
            const Open& o = stack_[k - 1];
            if (o.ns != Ns::Html) return false;
            if (o.tag == GUMBO_TAG_SELECT) return true;
            if (!in(o.tag, {GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP})) return false;
        }
        return false;
    }

    // The nearest table, when the tree builder is in one of its table modes (not in a cell).
    long table_mode() const {
        // Walks down across only tbody, thead, tfoot and tr to a table. [table, tbody, tr] gives
        // the table's index, but [table, tbody, tr, td] gives -1, so a table inside a cell does
        // not close the outer one.
        for (long k = static_cast<long>(stack_.size()) - 1; k >= 0; --k) {
            const Open& o = stack_[static_cast<std::size_t>(k)];
            if (o.ns != Ns::Html) return -1;
            if (o.tag == GUMBO_TAG_TABLE) return k;
            if (!in(o.tag, {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR}))
                return -1;
        }
        return -1;
    }

    void table_part(const Tag& t) {
        // All positions below are searched only above this table.
        const long table = in_scope(GUMBO_TAG_TABLE, Scope::Table);
        if (table < 0) return;  // outside a table these are ignored
        const auto topmost = [&](std::initializer_list<GumboTag> set) {
            for (long k = static_cast<long>(stack_.size()) - 1; k > table; --k)
                if (in(stack_[static_cast<std::size_t>(k)].tag, set)) return k;
            return -1L;
        };
        // Implied elements have an empty name and weight 0; their tag alone identifies them.
        auto implied = [&](GumboTag tag) {
            Tag i;
            i.tag = tag;
            push(i, Ns::Html, 0);
        };
        // A cell closes what is above the open row. Without a row, it closes to the section or
        // table, implying a tbody when there is no section and always implying a tr. "<table><td>"
        // gives [table, tbody, tr, td], and the cell carries a marker.
        if (t.tag == GUMBO_TAG_TD || t.tag == GUMBO_TAG_TH) {
            if (const long tr = topmost({GUMBO_TAG_TR}); tr >= 0) {
                pop_through(tr + 1);
            } else {
                const long section = topmost({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
                pop_through(section >= 0 ? section + 1 : table + 1);
                if (section < 0) implied(GUMBO_TAG_TBODY);
                implied(GUMBO_TAG_TR);
            }
            push(t, Ns::Html, 0, true);
        } else if (t.tag == GUMBO_TAG_TR) {
            const long section = topmost({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
            pop_through(section >= 0 ? section + 1 : table + 1);
            if (section < 0) implied(GUMBO_TAG_TBODY);
            push(t, Ns::Html, 0);
        } else {
            // caption, colgroup and sections close everything above the table. Only caption gets a
            // marker.
            pop_through(table + 1);
            push(t, Ns::Html, 0, t.tag == GUMBO_TAG_CAPTION);
        }
    }

    // What a start tag adds to the depth when the tree builder inserts it in HTML content.
    std::uint8_t html_weight(const Tag& t) const {
        const GumboTag g = t.tag;
        // Weight 0 for elements never stacked, those whose start tag closes an earlier one of
        // their kind, and table parts.
        if (in(g, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET, GUMBO_TAG_P,
                   GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP,
                   GUMBO_TAG_MENUITEM, GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC,
                   GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                   GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_PLAINTEXT}) ||
            is_void(g) || is_raw_text(g)) {
            return 0;
        }
        // A table counts 4 while its sections, rows and cells count 0, so a table holding a row
        // and a cell is charged 4 levels up front.
        if (g == GUMBO_TAG_TABLE) return 4;
        // A form start tag while one is open is ignored by start_tag, so it adds nothing.
        if (g == GUMBO_TAG_FORM && form_open_) return 0;
        // Self-closing svg and math are not pushed.
        if ((g == GUMBO_TAG_SVG || g == GUMBO_TAG_MATH) && t.self_closing) return 0;
        return 1;
    }

    // A formatting element the list has no more room for.
    bool formatting_full(const Tag& t) const {
        // Counts the entries after the last marker as they would stand once this tag is handled.
        // There is one fewer when three alike make push_formatting erase one, and one fewer when a
        // new a or nobr first closes the listed one.
        const std::size_t from = last_marker();
        std::size_t n = fmt_.size() - from;
        const std::uint64_t key = fmt_key(t);
        std::size_t alike = 0;
        bool same_tag = false;
        for (std::size_t k = from; k < fmt_.size(); ++k) {
            alike += fmt_[k].key == key;
            same_tag = same_tag || fmt_[k].tag == t.tag;
        }
        if (alike >= 3) --n;  // the earliest of three alike leaves
        if (same_tag && (t.tag == GUMBO_TAG_A || t.tag == GUMBO_TAG_NOBR)) --n;  // closed first
        return n >= kMaxFormatting;
    }

    void start_tag(const Tag& t) {
        // In foreign content, non-breakout tags stay foreign. Self-closing ones add no level;
        // others push in the current namespace with weight 1.
        if (foreign() && !is_breakout(t)) {
            if (t.self_closing) return;
            if (depth() + 1 > kMaxDepth) return drop(t);
            return push(t, stack_.back().ns, 1);
        }
        // A tag dropped here never reaches the tree builder: decide before any of its effects.
        const std::uint8_t w = html_weight(t);
        // In a select, the kept tags add no depth. Option and optgroup weigh 0, and script and
        // template are pushed with 0. A textarea is checked again when start_tag runs a second
        // time after leaving the select.
        if (foreign() || !in_select()) {
            if ((w > 0 && depth() + w > kMaxDepth) || (is_formatting(t.tag) && formatting_full(t))) {
                return drop(t);
            }
        }
        while (foreign()) take(stack_.size() - 1);
        const GumboTag g = t.tag;
        if (in_select()) {
            if (g == GUMBO_TAG_OPTION || g == GUMBO_TAG_OPTGROUP) {
                // An option closes an open option on top, and an optgroup also closes an optgroup
                // under it.
                if (stack_.back().tag == GUMBO_TAG_OPTION) take(stack_.size() - 1);
                if (g == GUMBO_TAG_OPTGROUP && stack_.back().tag == GUMBO_TAG_OPTGROUP) take(stack_.size() - 1);
                push(t, Ns::Html, w);
            } else if (g == GUMBO_TAG_SELECT || g == GUMBO_TAG_INPUT || g == GUMBO_TAG_KEYGEN ||
                       g == GUMBO_TAG_TEXTAREA) {
                // These close the select. A textarea is then handled again as in body.
                pop_through(in_scope(GUMBO_TAG_SELECT, Scope::Select));
                if (g == GUMBO_TAG_TEXTAREA) start_tag(t);
            } else if (g == GUMBO_TAG_SCRIPT || g == GUMBO_TAG_TEMPLATE) {
                push(t, Ns::Html, 0, g == GUMBO_TAG_TEMPLATE);  // no deeper than the select
                if (g == GUMBO_TAG_SCRIPT) skip_raw_text(t.name);
            }
            return;  // everything else is ignored in a select
        }
        // The model never stacks these, so depth counts from the body's contents.
        if (g == GUMBO_TAG_HTML || g == GUMBO_TAG_HEAD || g == GUMBO_TAG_BODY ||
            g == GUMBO_TAG_FRAMESET) {
            return;
        }
        if (is_void(g)) {
            // An hr closes a p. Other void elements reopen formatting elements as content does.
            // Neither is pushed.
            if (g == GUMBO_TAG_HR) close_p();
            else reconstruct();
            return;
        }
        if (in(g, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                   GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})) {
            return table_part(t);
        }
        if (g == GUMBO_TAG_TABLE) {
            // A table started in a table mode first closes the open table; otherwise it closes a
            // p.
            if (const long table = table_mode(); table >= 0) pop_through(table);
            else close_p();
            push(t, Ns::Html, w);
            return;
        }
        if (is_raw_text(g)) {
            if (g == GUMBO_TAG_XMP) {
                close_p();
                reconstruct();
            }
            // Never dropped: the tokenizer would read their text as markup.
            stack_.push_back(Open{g, 0, Ns::Html, 0, false, 0});
            // Counted in open_ so its end tag finds it. Weight 0 leaves depth unchanged.
            ++open_[g];
            skip_raw_text(t.name);
            return;
        }
        if (g == GUMBO_TAG_PLAINTEXT) {
            close_p();
            // The plaintext element is not stacked; run() stops with the rest as text.
            plaintext_ = true;
            i_ = s_.size();
            return;
        }
        if (g == GUMBO_TAG_P || is_block(g)) {
            close_p();
            push(t, Ns::Html, w);
            return;
        }
        if (is_heading(g)) {
            close_p();
            // A heading directly on top is closed, so "<h1><h2>" leaves only h2 open.
            if (!stack_.empty() && is_heading(stack_.back().tag)) take(stack_.size() - 1);
            push(t, Ns::Html, w);
            return;
        }
        if (g == GUMBO_TAG_LI || g == GUMBO_TAG_DD || g == GUMBO_TAG_DT) {
            const bool item_open =
                g == GUMBO_TAG_LI ? any_open({GUMBO_TAG_LI}) : any_open({GUMBO_TAG_DD, GUMBO_TAG_DT});
            // Walks down to the nearest item of the same kind and closes through it, stopping at a
            // special element other than address, div or p. [ul, li, div] with <li> pops the div
            // and the li. When no item is open the walk is skipped.
            for (long k = item_open ? static_cast<long>(stack_.size()) - 1 : -1; k >= 0; --k) {
                const Open& o = stack_[static_cast<std::size_t>(k)];
                const bool item = g == GUMBO_TAG_LI ? o.tag == GUMBO_TAG_LI
                                                    : (o.tag == GUMBO_TAG_DD || o.tag == GUMBO_TAG_DT);
                if (o.ns == Ns::Html && item) {
                    pop_through(k);
                    break;
                }
                if (special(o) && !in(o.tag, {GUMBO_TAG_ADDRESS, GUMBO_TAG_DIV, GUMBO_TAG_P})) break;
            }
            close_p();
            push(t, Ns::Html, w);
            return;
        }
        if (g == GUMBO_TAG_FORM) {
            // form_open_ stands for an open form. A second form start tag is ignored until </form>
            // clears it.
            if (form_open_) return;
            close_p();
            push(t, Ns::Html, w);
            form_open_ = true;
            return;
        }
        if (g == GUMBO_TAG_BUTTON) {
            // A new button closes an open button in default scope.
            pop_through(in_scope(GUMBO_TAG_BUTTON, Scope::Default));
            reconstruct();
            push(t, Ns::Html, w);
            return;
        }
        if (g == GUMBO_TAG_OPTION || g == GUMBO_TAG_OPTGROUP || g == GUMBO_TAG_MENUITEM) {
            // Outside a select, option and optgroup close an option on top, and a menuitem closes
            // a menuitem on top.
            if (!stack_.empty() && stack_.back().tag == GUMBO_TAG_OPTION) take(stack_.size() - 1);
            if (g == GUMBO_TAG_MENUITEM && !stack_.empty() && stack_.back().tag == GUMBO_TAG_MENUITEM)
                take(stack_.size() - 1);
            reconstruct();
            push(t, Ns::Html, w);
            return;
        }
        if (in(g, {GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC})) {
            // Any run of ruby parts on top is closed first.
            while (!stack_.empty() &&
                   in(stack_.back().tag, {GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC}))
                take(stack_.size() - 1);
            push(t, Ns::Html, w);
            return;
        }
        if (is_formatting(g)) {
            if (g == GUMBO_TAG_A || g == GUMBO_TAG_NOBR) {
                // A new link (or nobr) closes the open one first.
                const std::size_t from = last_marker();
                // Only the latest listed entry of the same tag after the last marker is closed,
                // together with its element if open.
                for (std::size_t k = fmt_.size(); k > from; --k) {
                    if (fmt_[k - 1].tag != g) continue;
                    const std::uint32_t id = fmt_[k - 1].id;
                    erase_fmt(k - 1);
                    for (std::size_t j = stack_.size(); j > 0; --j)
                        if (stack_[j - 1].fmt == id) {
                            stack_[j - 1].fmt = 0;
                            take(j - 1);
                            break;
                        }
                    break;
                }
            }
            reconstruct();
            push_formatting(t, w);
            return;
        }
        if (g == GUMBO_TAG_SVG || g == GUMBO_TAG_MATH) {
            reconstruct();
            // Opens foreign content; self-closing svg or math is not pushed.
            if (!t.self_closing) push(t, g == GUMBO_TAG_SVG ? Ns::Svg : Ns::Math, w);
            return;
        }
        // Marker elements scope the formatting list. A template does not reopen formatting
        // elements before itself.
        const bool marker = in(g, {GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
        if (g != GUMBO_TAG_TEMPLATE) reconstruct();
        push(t, Ns::Html, w, marker);
    }

    void end_tag(const Tag& t) {
        // In foreign content, an end tag closes through the nearest foreign element of its name,
        // looking down to the first HTML element. Failing that, it is handled as HTML below.
        if (foreign()) {
            for (long k = static_cast<long>(stack_.size()) - 1; k >= 0; --k) {
                const Open& o = stack_[static_cast<std::size_t>(k)];
                if (o.ns == Ns::Html) break;
                if (o.tag == t.tag && (t.tag != GUMBO_TAG_UNKNOWN || names_[o.name] == t.name)) {
                    return pop_through(k);
                }
            }
        }
        // Checked after the foreign match, so an end tag that closes a foreign element does not
        // pay off a dropped tag. A paid end tag is cut and not modelled.
        if (std::size_t& n = owed(t); n > 0) {
            --n;
            return cut(t);
        }
        const GumboTag g = t.tag;
        // These end tags leave the model's stack unchanged.
        if (g == GUMBO_TAG_BODY || g == GUMBO_TAG_HTML || g == GUMBO_TAG_BR) return;
        if (g == GUMBO_TAG_P) return close_p();
        // A list item closes in list item scope, so an ol or ul between stops it.
        if (g == GUMBO_TAG_LI) return pop_through(in_scope(g, Scope::ListItem));
        if (is_heading(g)) {
            if (!any_open({GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6}))
                return;
            // Any heading end tag closes the nearest heading in scope: </h2> closes an open h1.
            return pop_through(in_scope([](const Open& o) { return is_heading(o.tag); }, Scope::Default));
        }
        if (g == GUMBO_TAG_FORM) {
            // Cleared even when no form is in scope. Only the form is taken; elements above it
            // stay open.
            form_open_ = false;
            if (const long k = in_scope(g, Scope::Default); k >= 0) take(static_cast<std::size_t>(k));
            return;
        }
        if (g == GUMBO_TAG_SELECT) return pop_through(in_scope(g, Scope::Select));
        // Table parts close in table scope.
        if (in(g, {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR,
                   GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP})) {
            return pop_through(in_scope(g, Scope::Table));
        }
        if (is_formatting(g)) return close_formatting(t);
        // These close through the matching element in default scope.
        if (is_block(g) || is_raw_text(g) ||
            in(g, {GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_BUTTON, GUMBO_TAG_APPLET,
                   GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE})) {
            return pop_through(in_scope(g, Scope::Default));
        }
        any_other_end(t);
    }

    void text(std::string_view run) {
        // Text matters only for reopening formatting elements, so with none pending there is
        // nothing to do.
        if (run.empty() || pending_ == 0) return;
        const bool blank = std::all_of(run.begin(), run.end(), is_ws);
        // White-space-only text in a table mode reopens nothing.
        if (blank && table_mode() >= 0) return;
        reconstruct();
    }

    // The page, viewed; it must outlive the Scan.
    std::string_view s_;
    std::size_t i_ = 0;
    // Set by a plaintext start tag; run() stops after it.
    bool plaintext_ = false;
    bool form_open_ = false;
    std::vector<Open> stack_;
    std::vector<Fmt> fmt_;
    // The last id given. Ids grow and are never reused, so stale links find nothing.
    std::uint32_t next_fmt_ = 0;
    std::size_t depth_ = 0;    // weights on the stack
    std::size_t pending_ = 0;  // listed formatting elements waiting to be reopened
    // Counts HTML-namespace elements only. It lets in_scope, any_open and any_other_end answer at
    // once when nothing of a tag is open.
    std::array<std::uint32_t, GUMBO_TAG_LAST + 1> open_{};  // open HTML elements by tag
    // Starts with "" so index 0 serves known tags.
    std::vector<std::string> names_{""};
    // End tags owed to dropped start tags, by tag (unknown ones by name).
    std::array<std::size_t, GUMBO_TAG_LAST + 1> owed_{};
    std::unordered_map<std::string, std::size_t> owed_unknown_;
    // Set by the first cut. While false, run() returns nullopt and the page is used as it is.
    bool dropping_ = false;
    std::string out_;          // the text so far, once a tag is dropped
    std::size_t kept_to_ = 0;  // where out_ has copied s_ up to
};

}  // namespace

// A fresh Scan for each page. It gives nullopt when no tag had to be dropped.
std::optional<std::string> drop_overdeep_tags(std::string_view html) { return Scan(html).run(); }

}  // namespace citius::html::nesting
