#pragma once
// Internal: walking gumbo's tree without recursion (pages may nest deeply). Not part of the
// module's API; only html*.cpp and the html tests include it.

#include <gumbo.h>

#include <cstring>
#include <string_view>

#include "citius/html.h"

namespace citius::html {

// gumbo's own fragment mode, which aborts the process on some inputs (see
// FragmentThroughDocument in html.cpp): only for the test that compares parse_fragment with it,
// in a child process.
Document gumbo_fragment_mode(std::string_view html);

}  // namespace citius::html

namespace citius::html::tree {

inline bool is_element(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

inline bool is_text(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
           n->type == GUMBO_NODE_CDATA;
}

inline const GumboVector* children(const GumboNode* n) {
    if (is_element(n)) return &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    return nullptr;
}

inline const GumboNode* child(const GumboVector* v, std::size_t i) {
    return static_cast<const GumboNode*>(v->data[i]);
}

inline std::string_view text_of(const GumboNode* n) {
    const char* t = n->v.text.text;
    return t ? std::string_view(t, std::strlen(t)) : std::string_view();
}

// The node after `n` in document order, staying inside `scope` (which is never returned);
// nullptr after the last node of the scope.
inline const GumboNode* next_in(const GumboNode* n, const GumboNode* scope) {
    if (const GumboVector* k = children(n); k && k->length > 0) return child(k, 0);
    while (n != scope && n->parent) {
        const GumboNode* p = n->parent;
        const GumboVector* pk = children(p);
        const std::size_t i = n->index_within_parent + 1;
        if (pk && i < pk->length) return child(pk, i);
        n = p;
        if (n == scope) break;
    }
    return nullptr;
}

// The node after `n`'s subtree in document order, inside `scope`.
inline const GumboNode* skip_subtree(const GumboNode* n, const GumboNode* scope) {
    while (n != scope && n->parent) {
        const GumboNode* p = n->parent;
        const GumboVector* pk = children(p);
        const std::size_t i = n->index_within_parent + 1;
        if (pk && i < pk->length) return child(pk, i);
        n = p;
    }
    return nullptr;
}

inline bool is_ascii_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A class attribute, split on ASCII white space as CSS does, holds `token`.
inline bool class_list_has(std::string_view list, std::string_view token) {
    if (token.empty()) return false;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_ascii_ws(list[i])) ++i;
        std::size_t j = i;
        while (j < list.size() && !is_ascii_ws(list[j])) ++j;
        if (j > i && list.substr(i, j - i) == token) return true;
        i = j;
    }
    return false;
}

// Lower-case tag name of an element.
std::string_view tag_name(const GumboNode* element);

}  // namespace citius::html::tree
