#pragma once
// HTML documents of the portal's pages: an HTML5 parse (gumbo), cheap element handles, our own
// small CSS selector engine, the HTML5 serialiser, and the text helpers every page reader uses.
//
// Lifetimes: a Document owns its tree; Node and Element are non-owning handles into it and
// stay valid while that Document lives (moving a Document keeps them valid). Calls on a
// temporary Document that would hand out handles are deleted, so they cannot dangle.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/error.h"
#include "citius/html_text.h"

struct GumboInternalNode;

namespace citius::html {

class Element;

enum class NodeKind {
    Element,  // template elements included
    Text,     // plain text, white-space-only text and CDATA alike
    Comment,
    Other,    // the document node, doctype
};

// Any node of a document.
class Node {
public:
    NodeKind kind() const;
    bool is_element() const { return kind() == NodeKind::Element; }
    // The element, when this node is one.
    std::optional<Element> as_element() const;
    // Text of a text or comment node (references decoded); empty for other kinds.
    std::string_view text() const;
    // The next node under the same parent.
    std::optional<Node> next_sibling() const;

    friend bool operator==(const Node& a, const Node& b) { return a.node_ == b.node_; }

private:
    friend class Element;
    friend class Document;
    explicit Node(const GumboInternalNode* node) : node_(node) {}
    const GumboInternalNode* node_;
};

// An element of a document.
class Element {
public:
    // Lower-case tag name ("td"; unknown elements lower-cased too).
    std::string_view tag_name() const;
    // Attribute value as parsed (references decoded); names are lower-case.
    std::optional<std::string_view> attr(std::string_view name) const;
    bool has_attr(std::string_view name) const { return attr(name).has_value(); }
    // The class attribute, split on ASCII white space as CSS does, holds `token` (case-sensitive).
    bool has_class(std::string_view token) const;

    // Parent element; none for the root element (whose parent is the document).
    std::optional<Element> parent() const;
    // Child elements in order (text and comments left out).
    std::vector<Element> children() const;
    // Every node after this one under the same parent, in order: elements, text, comments.
    std::vector<Node> following_siblings() const;

    // Every descendant text node joined, in document order, nothing between them, untrimmed.
    // (`element_text` is this trimmed.)
    std::string descendant_text() const;
    // The element written out by the HTML5 serialisation rules, its own tags included.
    std::string outer_html() const;

    Node as_node() const { return Node(node_); }
    friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

private:
    friend class Node;
    friend class Document;
    friend class Selector;
    explicit Element(const GumboInternalNode* node) : node_(node) {}
    const GumboInternalNode* node_;
};

// A parsed page or fragment. Parsing never fails: any bytes give a document (invalid UTF-8
// reads as U+FFFD).
class Document {
public:
    // A whole page.
    static Document parse(std::string_view html);
    // A fragment parsed as the contents of a body element (spans, rows of a list, ...); its
    // nodes are the children of root().
    static Document parse_fragment(std::string_view html);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The html element.
    Element root() const&;
    Element root() && = delete;
    // The text of every text node of the document, in document order.
    std::vector<std::string_view> text_nodes() const&;
    std::vector<std::string_view> text_nodes() && = delete;
    // Those texts joined with nothing between them.
    std::string joined_text() const;

    struct Impl;  // the parsed tree and the memory it lives in; opaque outside html*.cpp

private:
    explicit Document(std::unique_ptr<Impl> impl);
    static Document make(std::string_view html, bool fragment);
    static Document finish(std::unique_ptr<Impl> impl);
    friend Document gumbo_fragment_mode(std::string_view html);  // html_tree.h
    std::unique_ptr<Impl> impl_;
};

// A compiled CSS selector: type, #id, .class, [a], [a=v], [a*=v], [a^=v], [a$=v] (values
// bare, 'single' or "double" quoted), compound selectors, the descendant combinator and
// selector lists. Tag names match lower-case; ids, classes and attribute values byte for byte.
// Cheap to copy. Compile constant selectors once, e.g.
//     static const Selector rows = Selector::compile_or_none("#dgHist tr");
class Selector {
public:
    // Matches nothing.
    Selector();
    // A text that does not parse is an error value (UnexpectedResponse, "invalid CSS selector
    // \"...\" at offset N").
    static Result<Selector> compile(std::string_view text);
    // A text that does not parse gives a selector that matches nothing.
    static Selector compile_or_none(std::string_view text);

    // Matching elements of the document, in document order, each once.
    std::vector<Element> select(const Document& doc) const;
    std::vector<Element> select(const Document&& doc) const = delete;
    // Matching descendants of `scope` (not `scope` itself); ancestors outside the scope still
    // count for descendant combinators, as querySelectorAll does.
    std::vector<Element> select(Element scope) const;
    std::optional<Element> select_first(const Document& doc) const;
    std::optional<Element> select_first(const Document&& doc) const = delete;
    std::optional<Element> select_first(Element scope) const;
    bool matches(Element element) const;

    struct Rep;

private:
    explicit Selector(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
    std::shared_ptr<const Rep> rep_;
};

// ---- text helpers and page recognisers ----

// Every descendant text node joined with nothing between them, then trimmed of Unicode white
// space at both ends; inner white space unchanged.
std::string element_text(Element element);

// `normalize_whitespace(text)` (html_text.h): runs of Unicode white space become one blank.

// The "value" attribute, unchanged, of the first input[name="<name>"] of the document; none
// when there is no such input, when that first input has no value, or the selector does not
// parse (a name holding a double quote).
std::optional<std::string> input_value(const Document& doc, std::string_view name);

// "d/m/yyyy" or "d-m-yyyy" (1-2 digit day and month) to "yyyy-mm-ddT00:00:00.000Z"; no
// calendar check.
std::optional<std::string> pt_date_to_iso(std::string_view text);

// The ASP.NET hidden fields a post-back carries, each empty when the page lacks it.
struct AspNetFields {
    std::string viewstate;
    std::string viewstate_generator;
    std::string event_validation;
};
AspNetFields parse_aspnet_fields(std::string_view html);
// The same from a page already parsed.
AspNetFields aspnet_fields(const Document& doc);

// The portal's error page, by final URL ("erro.aspx") or by its texts.
bool looks_like_erro_page(std::string_view html, std::string_view url);

// What the login POST needs from the login page.
struct LoginForm {
    std::string viewstate;
    std::string viewstate_generator;
    std::string event_validation;
    bool has_captcha = false;
};
// Fails (UnexpectedResponse, "login page missing __VIEWSTATE") when the page has no
// __VIEWSTATE input value.
Result<LoginForm> parse_login_form(std::string_view html);
// The portal's own login error text, if the page shows one.
std::optional<std::string> login_error_message(std::string_view html);
// The page names both login text boxes.
bool looks_like_login_page(std::string_view html);
// The URL is the start page and the page is not the login page.
bool looks_like_entrada_page(std::string_view html, std::string_view url);

}  // namespace citius::html
