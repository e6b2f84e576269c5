// The CSS selector engine: the small grammar the page readers use, compiled once, matched
// right to left.

#include <gumbo.h>

#include <string>
#include <vector>

#include "citius/html.h"
#include "citius/html_tree.h"

namespace citius::html {

namespace {

// The operators of [a], [a=v], [a*=v], [a^=v] and [a$=v]. Values are compared exactly, with case
// kept as written.
enum class AttrOp { Exists, Equals, Contains, Prefix, Suffix };

struct AttrTest {
    std::string name;  // lower-case
    AttrOp op = AttrOp::Exists;
    std::string value;
};

// One compound such as "div#main.note[href]". Every part present must hold for an element to
// match. Without has_tag it matches any element. tag is GUMBO_TAG_UNKNOWN when gumbo does not know
// the name.
struct Compound {
    bool has_tag = false;
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::string tag_name;  // lower-case; compared when gumbo does not know the tag
    // Each listed id must equal the element's single id, so "#a#b" can never match.
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttrTest> attrs;
};

// Compounds left to right, joined by descendant combinators.
using Complex = std::vector<Compound>;

}  // namespace

// One Complex per comma-separated alternative. An element matches when any of them does.
struct Selector::Rep {
    std::vector<Complex> alternatives;
};

namespace {

bool is_css_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Bytes from 0x80 up count as name characters, so UTF-8 names are accepted byte by byte.
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

std::string lower(std::string_view s) { return ascii_lower(s); }

// A recursive-descent parser with one cursor, pos_. On failure, pos_ is left at the point where
// the grammar broke off.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // False on any syntax error; `where()` then tells the offset.
    bool parse(Selector::Rep& rep) {
        skip_ws();
        while (true) {
            Complex complex;
            if (!parse_complex(complex)) return false;
            rep.alternatives.push_back(std::move(complex));
            if (at_end()) return true;
            if (s_[pos_] != ',') return false;
            ++pos_;
            skip_ws();
        }
    }

    std::size_t where() const { return pos_; }

private:
    bool at_end() const { return pos_ >= s_.size(); }

    bool skip_ws() {
        const std::size_t start = pos_;
        while (!at_end() && is_css_ws(s_[pos_])) ++pos_;
        return pos_ > start;
    }

    bool parse_complex(Complex& out) {
        while (true) {
            Compound c;
            if (!parse_compound(c)) return false;
            out.push_back(std::move(c));
            // Whitespace is the only combinator. Whitespace before the end or a comma is just
            // trailing. For "a > b", the loop runs again at '>', and parse_compound consumes
            // nothing and fails.
            const bool blank = skip_ws();
            if (at_end() || s_[pos_] == ',') return true;
            if (!blank) return false;  // other combinators and pseudo-classes are not ours
        }
    }

    bool parse_compound(Compound& c) {
        const std::size_t start = pos_;
        // The tag is lowered before the gumbo lookup. A name gumbo does not know keeps
        // GUMBO_TAG_UNKNOWN, and tag_name is compared instead.
        if (!at_end() && (is_name_start(s_[pos_]) || s_[pos_] == '-')) {
            std::string name;
            if (!parse_ident(name)) return false;
            c.has_tag = true;
            c.tag_name = lower(name);
            c.tag = gumbo_tagn_enum(c.tag_name.data(), static_cast<unsigned>(c.tag_name.size()));
        }
        while (!at_end()) {
            const char ch = s_[pos_];
            if (ch == '#') {
                ++pos_;
                std::string id;  // an identifier, as CSS wants: "#1a" does not parse
                if (!parse_ident(id)) return false;
                c.ids.push_back(std::move(id));
            } else if (ch == '.') {
                ++pos_;
                std::string name;
                if (!parse_ident(name)) return false;
                c.classes.push_back(std::move(name));
            } else if (ch == '[') {
                ++pos_;
                AttrTest t;
                if (!parse_attr(t)) return false;
                c.attrs.push_back(std::move(t));
            } else {
                break;
            }
        }
        // Fails when nothing was consumed, as for "", ", a" or "*": '*' is neither a name start
        // nor a compound part.
        return pos_ > start;
    }

    // A CSS identifier without escapes: "-"? name-start name-char*, or "--" name-char*.
    bool parse_ident(std::string& out) {
        // "-a" and "--" parse, while "-1" and a lone "-" at the end fail. Case is kept; only
        // callers that lower the result (tag and attribute names) fold it.
        const std::size_t from = pos_;
        if (!at_end() && s_[pos_] == '-') {
            ++pos_;
            if (at_end()) return false;
            if (s_[pos_] == '-')
                ++pos_;
            else if (!is_name_start(s_[pos_]))
                return false;
        } else if (at_end() || !is_name_start(s_[pos_])) {
            return false;
        }
        while (!at_end() && is_name_char(s_[pos_])) ++pos_;
        out.assign(s_.substr(from, pos_ - from));
        return true;
    }

    // Whitespace is allowed around the name, the operator and the value. An unquoted value must be
    // an identifier, so "[a=1]" fails and "[a='1']" parses.
    bool parse_attr(AttrTest& t) {
        skip_ws();
        std::string name;
        if (!parse_ident(name)) return false;
        t.name = lower(name);
        skip_ws();
        if (at_end()) return false;
        const char ch = s_[pos_];
        if (ch == ']') {
            ++pos_;
            t.op = AttrOp::Exists;
            return true;
        }
        if (ch == '=') {
            t.op = AttrOp::Equals;
            ++pos_;
        } else if ((ch == '*' || ch == '^' || ch == '$') && pos_ + 1 < s_.size() &&
                   s_[pos_ + 1] == '=') {
            t.op = ch == '*' ? AttrOp::Contains : ch == '^' ? AttrOp::Prefix : AttrOp::Suffix;
            pos_ += 2;
        } else {
            return false;
        }
        skip_ws();
        if (at_end()) return false;
        if (s_[pos_] == '"' || s_[pos_] == '\'') {
            if (!parse_string(t.value)) return false;
        } else if (!parse_ident(t.value)) {
            return false;
        }
        skip_ws();
        if (at_end() || s_[pos_] != ']') return false;
        ++pos_;
        return true;
    }

    // A quoted value. Escapes are not supported (a backslash is an error), and neither is a
    // line break, which CSS makes a bad string.
    bool parse_string(std::string& out) {
        // The caller has already seen a quote at pos_. For 'ab', from points at a, the loop stops
        // at the closing quote, value becomes "ab", and pos_ moves past the quote.
        const char quote = s_[pos_++];
        const std::size_t from = pos_;
        while (!at_end() && s_[pos_] != quote) {
            const char ch = s_[pos_];
            if (ch == '\\' || ch == '\n' || ch == '\r' || ch == '\f') return false;
            ++pos_;
        }
        if (at_end()) return false;  // unterminated
        out.assign(s_.substr(from, pos_ - from));
        ++pos_;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Takes the first attribute whose stored name equals name exactly. found separates a missing
// attribute from an empty or valueless one, both of which give an empty view.
std::string_view attr_of(const GumboNode* e, std::string_view name, bool& found) {
    const GumboVector& attrs = e->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (a->name && name == a->name) {
            found = true;
            return a->value ? std::string_view(a->value) : std::string_view();
        }
    }
    found = false;
    return {};
}

// The tag test, the id tests, the class tests and the attribute tests are all ANDed. The first
// failing test ends the check.
bool match_compound(const Compound& c, const GumboNode* e) {
    if (c.has_tag) {
        const GumboTag tag = e->v.element.tag;
        if (c.tag != GUMBO_TAG_UNKNOWN) {
            if (tag != c.tag) return false;
        } else if (tag != GUMBO_TAG_UNKNOWN || tree::tag_name(e) != c.tag_name) {
            return false;
        }
    }
    if (!c.ids.empty()) {
        bool found;
        const std::string_view id = attr_of(e, "id", found);
        if (!found) return false;
        for (const std::string& want : c.ids)
            if (id != want) return false;
    }
    if (!c.classes.empty()) {
        bool found;
        const std::string_view list = attr_of(e, "class", found);
        if (!found) return false;
        for (const std::string& want : c.classes)
            if (!tree::class_list_has(list, want)) return false;
    }
    for (const AttrTest& t : c.attrs) {
        bool found;
        const std::string_view v = attr_of(e, t.name, found);
        if (!found) return false;
        switch (t.op) {
            case AttrOp::Exists:
                break;
            case AttrOp::Equals:
                if (v != t.value) return false;
                break;
            case AttrOp::Contains:
                // An empty value never matches for *=, ^= or $=. So "[a^='']" matches nothing,
                // while "[a='']" matches an empty a.
                if (t.value.empty() || v.find(t.value) == std::string_view::npos) return false;
                break;
            case AttrOp::Prefix:
                if (t.value.empty() || !v.starts_with(t.value)) return false;
                break;
            case AttrOp::Suffix:
                if (t.value.empty() || !v.ends_with(t.value)) return false;
                break;
        }
    }
    return true;
}

// Right to left; with descendant combinators only, the nearest matching ancestor is always
// a safe choice, so no backtracking is needed.
bool match_complex(const Complex& c, const GumboNode* e) {
    // c is never empty, because parse_complex pushes a compound before it can succeed. The last
    // compound is tested against e itself.
    std::size_t i = c.size() - 1;
    if (!match_compound(c[i], e)) return false;
    const GumboNode* cur = e;
    // For each earlier compound, the loop climbs parents until one matches. It fails once the walk
    // reaches a non-element (the document node) or null. Trace "div p" on p in section in div: p
    // matches c[1], section fails c[0], div matches, and the result is true.
    while (i-- > 0) {
        do {
            cur = cur->parent;
        } while (cur && tree::is_element(cur) && !match_compound(c[i], cur));
        if (!cur || !tree::is_element(cur)) return false;
    }
    return true;
}

// Alternatives are tried in order, and the first match ends the search.
bool match_any(const Selector::Rep& rep, const GumboNode* e) {
    for (const Complex& c : rep.alternatives)
        if (match_complex(c, e)) return true;
    return false;
}

}  // namespace

// The default selector has no rep_. select then returns nothing, select_first returns none, and
// matches returns false.
Selector::Selector() = default;

// The error gives the offset where parsing stopped. "a > b" reports offset 2, the '>' after the
// skipped blank.
Result<Selector> Selector::compile(std::string_view text) {
    auto rep = std::make_shared<Rep>();
    Parser parser(text);
    if (!parser.parse(*rep))
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "invalid CSS selector " + error::debug_quote(text) + " at offset " +
                        std::to_string(parser.where()));
    return Selector(std::move(rep));
}

// The error is dropped, so a bad selector quietly matches nothing.
Selector Selector::compile_or_none(std::string_view text) {
    auto sel = compile(text);
    return sel ? std::move(*sel) : Selector();
}

namespace {

// Walks nodes with tree::next_in from scope, within scope, and calls f on each matching element.
// It stops as soon as f returns false. A null rep visits nothing.
template <typename F>
void each_match(const Selector::Rep* rep, const GumboNode* scope, F&& f) {
    if (!rep) return;
    for (const GumboNode* n = tree::next_in(scope, scope); n; n = tree::next_in(n, scope))
        if (tree::is_element(n) && match_any(*rep, n) && !f(n)) return;
}

}  // namespace

// The scope is the parent of the root element, so the root element itself can be matched.
std::vector<Element> Selector::select(const Document& doc) const {
    return select(Element(doc.root().node_->parent));
}

// Matches are collected in the order tree::next_in visits them.
std::vector<Element> Selector::select(Element scope) const {
    std::vector<Element> out;
    each_match(rep_.get(), scope.node_, [&](const GumboNode* n) {
        out.push_back(Element(n));
        return true;
    });
    return out;
}

std::optional<Element> Selector::select_first(const Document& doc) const {
    return select_first(Element(doc.root().node_->parent));
}

// Returning false stops the walk after the first match.
std::optional<Element> Selector::select_first(Element scope) const {
    std::optional<Element> out;
    each_match(rep_.get(), scope.node_, [&](const GumboNode* n) {
        out = Element(n);
        return false;
    });
    return out;
}

// Matching tests ancestors through the full parent chain, not limited to any scope.
bool Selector::matches(Element element) const {
    return rep_ && match_any(*rep_, element.node_);
}

}  // namespace citius::html
