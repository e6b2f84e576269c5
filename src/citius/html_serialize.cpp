// An element written out as HTML, by the HTML5 fragment serialisation rules, applied to the
// element itself so its own start and end tags are included. Iterative: pages may nest deeply.

#include <gumbo.h>

#include <string>
#include <vector>

#include "citius/html.h"
#include "citius/html_tree.h"

namespace citius::html {

namespace {

bool in_html(const GumboNode* e) { return e->v.element.tag_namespace == GUMBO_NAMESPACE_HTML; }

bool is_void(const GumboNode* e) {
    if (!in_html(e)) return false;
    switch (e->v.element.tag) {
        case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT:
        case GUMBO_TAG_BGSOUND: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
        case GUMBO_TAG_FRAME: case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
        case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM:
        case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
            return true;
        default:
            return false;
    }
}

// Text inside these is written as it stands. (The parser runs without scripting, so the
// contents of noscript are markup and are escaped like any other text.)
bool is_raw_text_parent(const GumboNode* e) {
    if (!in_html(e)) return false;
    switch (e->v.element.tag) {
        case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
            return true;
        default:
            return false;
    }
}

std::string_view qualified_name(const GumboNode* e) {
    const std::string_view name = tree::tag_name(e);
    if (e->v.element.tag_namespace == GUMBO_NAMESPACE_SVG) {
        const GumboStringPiece piece{name.data(), name.size()};
        if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
    }
    return name;
}

void escape(std::string& out, std::string_view s, bool attribute) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else if (!attribute && c == '<') {
            out += "&lt;";
        } else if (!attribute && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

void start_tag(std::string& out, const GumboNode* e) {
    out += '<';
    out += qualified_name(e);
    const GumboVector& attrs = e->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        const std::string_view name = a->name ? a->name : "";
        out += ' ';
        switch (a->attr_namespace) {
            case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
            case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
            case GUMBO_ATTR_NAMESPACE_XMLNS:
                if (name != "xmlns") out += "xmlns:";
                break;
            case GUMBO_ATTR_NAMESPACE_NONE: break;
        }
        out += name;
        out += "=\"";
        escape(out, a->value ? a->value : "", true);
        out += '"';
    }
    out += '>';
}

}  // namespace

std::string Element::outer_html() const {
    std::string out;
    struct Frame {
        const GumboNode* node;
        unsigned next;
    };
    std::vector<Frame> open;

    start_tag(out, node_);
    if (is_void(node_)) return out;
    open.push_back({node_, 0});
    while (!open.empty()) {
        const GumboNode* parent = open.back().node;
        const GumboVector& kids = parent->v.element.children;
        if (open.back().next >= kids.length) {
            out += "</";
            out += qualified_name(parent);
            out += '>';
            open.pop_back();
            continue;
        }
        const GumboNode* c = tree::child(&kids, open.back().next++);
        if (tree::is_element(c)) {
            start_tag(out, c);
            if (!is_void(c)) open.push_back({c, 0});
        } else if (tree::is_text(c)) {
            if (is_raw_text_parent(parent))
                out += tree::text_of(c);
            else
                escape(out, tree::text_of(c), false);
        } else if (c->type == GUMBO_NODE_COMMENT) {
            out += "<!--";
            out += tree::text_of(c);
            out += "-->";
        }
    }
    return out;
}

}  // namespace citius::html
