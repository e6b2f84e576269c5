// Documents: gumbo's parse into memory of our own, the nesting bound applied first, fragments
// parsed around gumbo's fragment mode, node and element handles, and the text helpers and page
// recognisers every reader uses.

#include "citius/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "citius/html_nesting.h"
#include "citius/html_tree.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORV_HTML_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_HTML_ASAN 1
#endif
#endif
#ifndef ORV_HTML_ASAN
#define ORV_HTML_ASAN 0
#endif

namespace citius::html {

namespace tree {

std::string_view tag_name(const GumboNode* element) {
    const GumboElement& e = element->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    // Unknown elements: the name of the start tag, made lower-case and valid at parse time.
    const char* p = e.original_tag.data;
    std::size_t n = e.original_tag.length;
    if (!p || n < 2 || p[0] != '<') return {};
    std::size_t len = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const char c = p[i];
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>')
            break;
        ++len;
    }
    return {p + 1, len};
}

}  // namespace tree

namespace {

// The tree's memory. Gumbo frees a tree node by node, recursively, which a deeply nested page
// turns into a stack overflow; so the tree is never destroyed through gumbo: the arena owns
// every piece and lets them all go at once. Pieces gumbo frees while it parses (token buffers,
// grown vectors) are kept on per-size free lists and reused, so a parse touches little fresh
// memory.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        drop_all();
        for (void* c : chunks_) give_chunk(c);
        for (void* l : large_) std::free(l);
    }

#if ORV_HTML_ASAN
    // Under AddressSanitizer every piece is its own block and is freed when gumbo frees it, so
    // overruns and uses after free are caught. Live blocks are linked through a small header.
    struct alignas(std::max_align_t) Live {
        Live* prev;
        Live* next;
    };
    void* allocate(std::size_t size) {
        auto* l = static_cast<Live*>(std::malloc(sizeof(Live) + size));
        if (!l) std::abort();
        l->prev = nullptr;
        l->next = live_;
        if (live_) live_->prev = l;
        live_ = l;
        return l + 1;
    }
    void release(void* p) {
        if (!p) return;
        Live* l = static_cast<Live*>(p) - 1;
        (l->prev ? l->prev->next : live_) = l->next;
        if (l->next) l->next->prev = l->prev;
        std::free(l);
    }
    void drop_all() {
        while (live_) {
            Live* next = live_->next;
            std::free(live_);
            live_ = next;
        }
    }
#else
    void* allocate(std::size_t size) {
        const std::size_t total = (size + sizeof(Header) + kGrain - 1) & ~(kGrain - 1);
        if (total <= kMaxSmall) {
            const std::uint32_t cls = class_of(total);
            Header* h;
            if (FreePiece* f = free_[cls]) {
                free_[cls] = f->next;
                h = reinterpret_cast<Header*>(f) - 1;
            } else {
                h = static_cast<Header*>(bump(size_of(cls)));
            }
            h->cls = cls;
            return h + 1;
        }
        auto* h = static_cast<Header*>(std::malloc(total));
        if (!h) std::abort();  // out of memory inside the C parser: nothing to unwind to
        h->cls = kLarge;
        h->index = static_cast<std::uint32_t>(large_.size());
        large_.push_back(h);
        return h + 1;
    }

    void release(void* p) {
        if (!p) return;
        Header* h = static_cast<Header*>(p) - 1;
        if (h->cls != kLarge) {
            auto* f = static_cast<FreePiece*>(p);
            f->next = free_[h->cls];
            free_[h->cls] = f;
            return;
        }
        Header* last = static_cast<Header*>(large_.back());
        last->index = h->index;
        large_[h->index] = last;
        large_.pop_back();
        std::free(h);
    }
    void drop_all() {}
#endif

    static void* gumbo_alloc(void* self, std::size_t size) {
        return static_cast<Arena*>(self)->allocate(size);
    }
    static void gumbo_free(void* self, void* p) { static_cast<Arena*>(self)->release(p); }

private:
    // Gumbo's structures hold pointers and sizes only: 8-byte alignment is enough.
    struct Header {
        std::uint32_t cls;
        std::uint32_t index;  // in large_, for large pieces
    };
    struct FreePiece {
        FreePiece* next;
    };
    // Size classes: every multiple of 8 bytes up to 512 (most pieces are small nodes, texts and
    // vectors), then powers of two up to 4 KiB; larger pieces come from malloc.
    static constexpr std::size_t kGrain = 8;
    static constexpr std::size_t kFine = 512;
    static constexpr std::size_t kMaxSmall = 4096;
    static constexpr std::uint32_t kClasses = kFine / kGrain + 3;  // + 1024, 2048, 4096
    static constexpr std::uint32_t kLarge = ~std::uint32_t{0};
    static constexpr std::size_t kChunk = std::size_t{64} << 10;

    static std::uint32_t class_of(std::size_t total) {
        if (total <= kFine) return static_cast<std::uint32_t>(total / kGrain - 1);
        std::uint32_t cls = kFine / kGrain;  // 1024
        for (std::size_t n = 1024; n < total; n *= 2) ++cls;
        return cls;
    }
    static std::size_t size_of(std::uint32_t cls) {
        if (cls < kFine / kGrain) return (cls + 1) * kGrain;
        return std::size_t{1024} << (cls - kFine / kGrain);
    }

    // Chunks go back to a small process-wide pool rather than to malloc, which would hand
    // them to the system and make the next parse fault every page in again.
    struct ChunkPool {
        std::mutex mutex;
        std::vector<void*> chunks;
    };
    static constexpr std::size_t kPoolChunks = 512;  // 32 MiB kept at most
    static ChunkPool& pool() {
        static ChunkPool* p = new ChunkPool;  // never destroyed: Documents may outlive statics
        return *p;
    }
    static void* take_chunk() {
        ChunkPool& p = pool();
        {
            std::lock_guard lock(p.mutex);
            if (!p.chunks.empty()) {
                void* c = p.chunks.back();
                p.chunks.pop_back();
                return c;
            }
        }
        void* c = std::malloc(kChunk);
        if (!c) std::abort();
        return c;
    }
    static void give_chunk(void* c) {
        ChunkPool& p = pool();
        {
            std::lock_guard lock(p.mutex);
            if (p.chunks.size() < kPoolChunks) {
                p.chunks.push_back(c);
                return;
            }
        }
        std::free(c);
    }

    void* bump(std::size_t n) {
        if (n > left_) {
            void* c = take_chunk();
            chunks_.push_back(c);
            cursor_ = static_cast<char*>(c);
            left_ = kChunk;
        }
        void* p = cursor_;
        cursor_ += n;
        left_ -= n;
        return p;
    }

    FreePiece* free_[kClasses] = {};
    std::vector<void*> chunks_;
    std::vector<void*> large_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
#if ORV_HTML_ASAN
    Live* live_ = nullptr;
#endif
};

}  // namespace

struct Document::Impl {
    std::string source;
    Arena arena;
    GumboOutput* output = nullptr;
};

namespace {

// Set while gumbo's fragment mode runs under GumboFragmentMode::parse: where its failed
// assertions go instead of ending the process.
thread_local std::jmp_buf* assertion_escape = nullptr;

GumboOptions options_for(Document::Impl& impl, bool fragment_mode) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::gumbo_alloc;
    options.deallocator = &Arena::gumbo_free;
    options.userdata = &impl.arena;
    options.max_errors = 0;  // nobody reads the parse errors
    if (fragment_mode) {
        options.fragment_context = GUMBO_TAG_BODY;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    return options;
}

std::unique_ptr<Document::Impl> parse_page(std::string source, bool fragment_mode = false) {
    auto impl = std::make_unique<Document::Impl>();
    impl->source = std::move(source);
    const GumboOptions options = options_for(*impl, fragment_mode);
    impl->output = gumbo_parse_with_options(&options, impl->source.data(), impl->source.size());
    if (!impl->output || !impl->output->document || !impl->output->root) std::abort();
    return impl;
}

// ---- gumbo's fragment mode, for fragments with svg or math in them ----
//
// In svg and math content gumbo's fragment mode keeps an older rule of the HTML standard
// (HTML start tags there become svg or math elements, where a page's body closes the svg or
// math first), so the document mode cannot give its tree. That is also where its assertions
// fail (the crash inputs all open svg or math). So for these fragments, which no portal reply
// holds, gumbo's fragment mode runs with its failed assertions caught: the parse is then
// dropped (all its memory is the arena's) and the document-mode tree is used.
// It can go with FragmentThroughDocument.
struct GumboFragmentMode {
    static std::unique_ptr<Document::Impl> parse(std::string_view fragment) {
        auto impl = std::make_unique<Document::Impl>();
        impl->source.assign(fragment);
        const GumboOptions options = options_for(*impl, true);
        impl->output = run(&options, impl->source.data(), impl->source.size());
        if (!impl->output || !impl->output->document || !impl->output->root) return nullptr;
        return impl;
    }

    // No object with a destructor may live in this frame: a failed assertion leaves it by
    // longjmp.
    static GumboOutput* run(const GumboOptions* options, const char* data, std::size_t size) {
        std::jmp_buf escape;
        if (setjmp(escape) != 0) return nullptr;
        assertion_escape = &escape;
        GumboOutput* out = gumbo_parse_with_options(options, data, size);
        assertion_escape = nullptr;
        return out;
    }

    static bool has_foreign_elements(const GumboOutput* out) {
        for (const GumboNode* n = out->document; n; n = tree::next_in(n, out->document))
            if (tree::is_element(n) && n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
        return false;
    }
};

// ---- fragments through gumbo's document mode ----
//
// Works around gumbo 0.10.1's fragment mode (GumboOptions.fragment_context), which fails its own
// assertions and so aborts the process on replies such as "<svg><head><title><table><table>
// </body>" (Debian builds it with assertions). Its document mode survived the same fuzzing, so
// a fragment is parsed as the contents of a page's body, and those nodes are made the children
// of the html element, where the fragment algorithm puts them. Inside a page's body two kinds
// of token act differently from a fragment, and each parse tells when one did:
//   - an end tag of body or html that closes the body: comments after it land outside the body;
//     then the fragment is parsed inside an object element, where body is never in scope;
//   - an end tag of object that closes that wrapper (gumbo notes which one did): it is ignored
//     in a fragment, so it is replaced by an end tag that closes nothing, and parsed again.
// tests/citius/html_fragment_test.cpp compares this with gumbo's own fragment mode, run in a
// child process. It can go when the packaged gumbo's fragment mode survives fuzz/run.
struct FragmentThroughDocument {
    static constexpr std::string_view kBody = "<!DOCTYPE html><body>";
    static constexpr std::string_view kObject = "<!DOCTYPE html><body><object>";
    // Unmatched object end tags replaced before settling for the first parse: each costs a
    // parse, and only made-up replies have any.
    static constexpr int kMaxRetries = 8;
    // An end tag that closes nothing: img is never open. (Not an unknown name: gumbo takes an
    // unknown end tag for the end of any open unknown element.)
    static constexpr std::string_view kInertEndTag = "</img>";

    static std::unique_ptr<Document::Impl> parse(std::string_view fragment) {
        auto page = through_document(fragment);
        if (!GumboFragmentMode::has_foreign_elements(page->output)) return page;
        if (auto own = GumboFragmentMode::parse(fragment)) return own;
        return page;
    }

    static std::unique_ptr<Document::Impl> through_document(std::string_view fragment) {
        auto page = parse_page(std::string(kBody) + std::string(fragment));
        GumboNode* body = child_element(page->output->root, GUMBO_TAG_BODY);
        if (!body) std::abort();
        if (!lands_outside(page->output, body)) {
            lift(page->output, body);
            return page;
        }
        std::string text(fragment);
        for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
            auto wrapped = parse_page(std::string(kObject) + text);
            GumboNode* object = child_element(child_element(wrapped->output->root, GUMBO_TAG_BODY),
                                              GUMBO_TAG_OBJECT);
            if (!object) std::abort();
            const GumboStringPiece closer = object->v.element.original_end_tag;
            if (closer.length == 0) {
                lift(wrapped->output, object);
                return wrapped;
            }
            const std::size_t at = static_cast<std::size_t>(closer.data - wrapped->source.data());
            if (at < kObject.size() || at + closer.length > wrapped->source.size()) break;
            text.replace(at - kObject.size(), closer.length, kInertEndTag);
        }
        // Settle for the body parse, its stray comments at the end.
        GumboNode* html = page->output->root;
        GumboVector& kids = html->v.element.children;
        for (unsigned k = body->index_within_parent + 1; k < kids.length; ++k)
            adopt(page->arena, body, kids.data[k]);
        kids.length = body->index_within_parent + 1;
        GumboVector& top = page->output->document->v.document.children;
        for (unsigned k = html->index_within_parent + 1; k < top.length; ++k)
            adopt(page->arena, body, top.data[k]);
        top.length = html->index_within_parent + 1;
        lift(page->output, body);
        return page;
    }

    static GumboNode* child_element(GumboNode* parent, GumboTag tag) {
        if (!parent) return nullptr;
        const GumboVector& kids = parent->v.element.children;
        for (unsigned k = 0; k < kids.length; ++k) {
            auto* n = static_cast<GumboNode*>(kids.data[k]);
            if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag &&
                n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML)
                return n;
        }
        return nullptr;
    }

    // Nodes after the body in the html element, or after the html element in the document.
    static bool lands_outside(const GumboOutput* out, const GumboNode* body) {
        return out->root->v.element.children.length > body->index_within_parent + 1 ||
               out->document->v.document.children.length > out->root->index_within_parent + 1;
    }

    // Appends a node to an element's children (the vector's memory is the arena's).
    static void adopt(Arena& arena, GumboNode* parent, void* node) {
        GumboVector& kids = parent->v.element.children;
        if (kids.length == kids.capacity) {
            const unsigned capacity = kids.capacity ? kids.capacity * 2 : 4;
            auto** data = static_cast<void**>(arena.allocate(capacity * sizeof(void*)));
            if (kids.length) std::memcpy(data, kids.data, kids.length * sizeof(void*));
            arena.release(kids.data);
            kids.data = data;
            kids.capacity = capacity;
        }
        auto* n = static_cast<GumboNode*>(node);
        n->parent = parent;
        n->index_within_parent = kids.length;
        kids.data[kids.length++] = node;
    }

    // The container's children become the html element's, and the html element the document's
    // only child.
    static void lift(GumboOutput* out, GumboNode* container) {
        GumboNode* html = out->root;
        html->v.element.children = container->v.element.children;
        container->v.element.children = GumboVector{nullptr, 0, 0};
        GumboVector& kids = html->v.element.children;
        for (unsigned k = 0; k < kids.length; ++k) {
            auto* n = static_cast<GumboNode*>(kids.data[k]);
            n->parent = html;
            n->index_within_parent = k;
        }
        GumboVector& top = out->document->v.document.children;
        top.data[0] = html;
        top.length = 1;
        html->index_within_parent = 0;
    }
};

}  // namespace

Document Document::make(std::string_view html, bool fragment) {
    const std::optional<std::string> bounded = nesting::drop_overdeep_tags(html);
    const std::string_view text = bounded ? std::string_view(*bounded) : html;
    return finish(fragment ? FragmentThroughDocument::parse(text) : parse_page(std::string(text)));
}

Document gumbo_fragment_mode(std::string_view html) {
    const std::optional<std::string> bounded = nesting::drop_overdeep_tags(html);
    return Document::finish(parse_page(bounded ? *bounded : std::string(html), true));
}

Document Document::finish(std::unique_ptr<Impl> impl) {
    Arena& arena = impl->arena;
    // A copy of `text`, NUL-terminated, in the arena.
    const auto keep = [&arena](std::string_view text) {
        char* mem = static_cast<char*>(arena.allocate(text.size() + 1));
        std::memcpy(mem, text.data(), text.size());
        mem[text.size()] = '\0';
        return mem;
    };
    // gumbo turns a numeric character reference too large for Unicode (&#x9999999999;) into
    // bytes that are not UTF-8; everything handed out is UTF-8, so such texts are repaired.
    const auto repaired = [&keep](const char* text) -> const char* {
        if (!text || is_valid_utf8(text)) return text;
        return keep(decode_utf8_lossy(text));
    };
    GumboNode* doc = impl->output->document;
    for (GumboNode* n = doc; n; n = const_cast<GumboNode*>(tree::next_in(n, doc))) {
        if (tree::is_text(n) || n->type == GUMBO_NODE_COMMENT) {
            n->v.text.text = repaired(n->v.text.text);
            continue;
        }
        if (!tree::is_element(n)) continue;
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
            auto* a = static_cast<GumboAttribute*>(attrs.data[i]);
            a->value = repaired(a->value);
        }
        if (n->v.element.tag != GUMBO_TAG_UNKNOWN) continue;
        // Unknown tag names keep their source text (case, NUL, invalid UTF-8): give each such
        // element its name as the tokenizer reads it, lower-case and valid UTF-8.
        std::string name = ascii_lower(decode_utf8_lossy(tree::tag_name(n)));
        for (std::size_t at; (at = name.find('\0')) != std::string::npos;)
            name.replace(at, 1, "\xEF\xBF\xBD");
        n->v.element.original_tag = {keep("<" + name + ">"), name.size() + 2};
    }
    return Document(std::move(impl));
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;  // the arena frees the tree

Document Document::parse(std::string_view html) { return make(html, false); }

Document Document::parse_fragment(std::string_view html) { return make(html, true); }

Element Document::root() const& { return Element(impl_->output->root); }

std::vector<std::string_view> Document::text_nodes() const& {
    std::vector<std::string_view> out;
    const GumboNode* doc = impl_->output->document;
    for (const GumboNode* n = doc; n; n = tree::next_in(n, doc))
        if (tree::is_text(n)) out.push_back(tree::text_of(n));
    return out;
}

std::string Document::joined_text() const {
    std::string out;
    const GumboNode* doc = impl_->output->document;
    for (const GumboNode* n = doc; n; n = tree::next_in(n, doc))
        if (tree::is_text(n)) out.append(tree::text_of(n));
    return out;
}

// ---- Node ----

NodeKind Node::kind() const {
    if (tree::is_element(node_)) return NodeKind::Element;
    if (tree::is_text(node_)) return NodeKind::Text;
    if (node_->type == GUMBO_NODE_COMMENT) return NodeKind::Comment;
    return NodeKind::Other;
}

std::optional<Element> Node::as_element() const {
    if (!tree::is_element(node_)) return std::nullopt;
    return Element(node_);
}

std::string_view Node::text() const {
    if (tree::is_text(node_) || node_->type == GUMBO_NODE_COMMENT) return tree::text_of(node_);
    return {};
}

std::optional<Node> Node::next_sibling() const {
    const GumboNode* p = node_->parent;
    if (!p) return std::nullopt;
    const GumboVector* k = tree::children(p);
    const std::size_t i = node_->index_within_parent + 1;
    if (!k || i >= k->length) return std::nullopt;
    return Node(tree::child(k, i));
}

// ---- Element ----

std::string_view Element::tag_name() const { return tree::tag_name(node_); }

std::optional<std::string_view> Element::attr(std::string_view name) const {
    const GumboVector& attrs = node_->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (a->name && std::string_view(a->name) == name)
            return a->value ? std::string_view(a->value) : std::string_view();
    }
    return std::nullopt;
}

bool Element::has_class(std::string_view token) const {
    const auto cls = attr("class");
    return cls && tree::class_list_has(*cls, token);
}

std::optional<Element> Element::parent() const {
    const GumboNode* p = node_->parent;
    if (!p || !tree::is_element(p)) return std::nullopt;
    return Element(p);
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    const GumboVector& k = node_->v.element.children;
    for (unsigned i = 0; i < k.length; ++i) {
        const GumboNode* c = tree::child(&k, i);
        if (tree::is_element(c)) out.push_back(Element(c));
    }
    return out;
}

std::vector<Node> Element::following_siblings() const {
    std::vector<Node> out;
    for (auto n = as_node().next_sibling(); n; n = n->next_sibling()) out.push_back(*n);
    return out;
}

std::string Element::descendant_text() const {
    std::string out;
    for (const GumboNode* n = tree::next_in(node_, node_); n; n = tree::next_in(n, node_))
        if (tree::is_text(n)) out.append(tree::text_of(n));
    return out;
}

// ---- text helpers and page recognisers ----

std::string element_text(Element element) {
    return std::string(trim(element.descendant_text()));
}

std::optional<std::string> input_value(const Document& doc, std::string_view name) {
    std::string text = "input[name=\"";
    text.append(name);
    text.append("\"]");
    const auto sel = Selector::compile(text);
    if (!sel) return std::nullopt;
    const auto input = sel->select_first(doc);
    if (!input) return std::nullopt;
    const auto value = input->attr("value");
    if (!value) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> pt_date_to_iso(std::string_view text) {
    const std::string_view t = trim(text);
    char sep;
    if (t.find('/') != std::string_view::npos)
        sep = '/';
    else if (t.find('-') != std::string_view::npos)
        sep = '-';
    else
        return std::nullopt;

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = t.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(t.substr(start));
            break;
        }
        pieces.push_back(t.substr(start, at - start));
        start = at + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view day = pieces[0], month = pieces[1], year = pieces[2];
    if (day.empty() || day.size() > 2 || month.empty() || month.size() > 2 || year.size() != 4)
        return std::nullopt;
    if (!digits(day) || !digits(month) || !digits(year)) return std::nullopt;

    std::string out;
    out.reserve(24);
    out.append(year);
    out.push_back('-');
    if (month.size() == 1) out.push_back('0');
    out.append(month);
    out.push_back('-');
    if (day.size() == 1) out.push_back('0');
    out.append(day);
    out.append("T00:00:00.000Z");
    return out;
}

AspNetFields parse_aspnet_fields(std::string_view html) { return aspnet_fields(Document::parse(html)); }

AspNetFields aspnet_fields(const Document& doc) {
    AspNetFields f;
    f.viewstate = input_value(doc, "__VIEWSTATE").value_or("");
    f.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
    f.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");
    return f;
}

bool looks_like_erro_page(std::string_view html, std::string_view url) {
    // A document's bytes come here too: searched in place, never copied.
    return ascii_icontains(url, "erro.aspx") || ascii_icontains(html, "citius - erro inesperado") ||
           ascii_icontains(html, "n\xC3\xA3o foi poss\xC3\xADvel processar o pedido") ||
           ascii_icontains(html, "nao foi possivel processar o pedido");
}

Result<LoginForm> parse_login_form(std::string_view html) {
    const Document doc = Document::parse(html);
    auto viewstate = input_value(doc, "__VIEWSTATE");
    if (!viewstate)
        return CitiusError::create(CitiusErrorCode::UnexpectedResponse,
                                   "login page missing __VIEWSTATE");
    LoginForm form;
    form.viewstate = std::move(*viewstate);
    form.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
    form.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");

    static const Selector inputs[] = {
        Selector::compile_or_none(R"(input[name*="Captcha"])"),
        Selector::compile_or_none(R"(input[id*="Captcha"])"),
        Selector::compile_or_none(R"(input[name*="captcha"])"),
        Selector::compile_or_none(R"(input[id*="captcha"])"),
    };
    static const Selector images[] = {
        Selector::compile_or_none(R"(img[src*="Captcha"])"),
        Selector::compile_or_none(R"(img[id*="Captcha"])"),
        Selector::compile_or_none(R"(img[src*="captcha"])"),
        Selector::compile_or_none(R"(img[id*="captcha"])"),
    };
    const auto visible = [&] {
        for (const Selector& s : inputs)
            for (const Element& e : s.select(doc)) {
                const auto type = e.attr("type");
                if (!type || *type != "hidden") return true;
            }
        return false;
    };
    const auto image = [&] {
        for (const Selector& s : images)
            if (s.select_first(doc)) return true;
        return false;
    };
    const auto raw = [&] {
        return ascii_icontains(html, "txtcaptcha") || ascii_icontains(html, "captcha.jpg") ||
               ascii_icontains(html, "name=\"captchafield\"");
    };
    form.has_captcha = visible() || image() || raw();
    return form;
}

std::optional<std::string> login_error_message(std::string_view html) {
    static const Selector selectors[] = {
        Selector::compile_or_none(R"(span[id*="Error"])"),
        Selector::compile_or_none(R"(span[id*="error"])"),
        Selector::compile_or_none(R"(span[class*="error"])"),
        Selector::compile_or_none(R"(div[class*="error"])"),
        Selector::compile_or_none("#lblError"),
        Selector::compile_or_none(".validation-summary-errors"),
    };
    const Document doc = Document::parse(html);
    for (const Selector& s : selectors)
        for (const Element& e : s.select(doc)) {
            std::string text = element_text(e);
            if (!text.empty()) return text;
        }
    return std::nullopt;
}

bool looks_like_login_page(std::string_view html) {
    return ascii_icontains(html, "txtusername") && ascii_icontains(html, "txtuserpass");
}

bool looks_like_entrada_page(std::string_view html, std::string_view url) {
    return ascii_icontains(url, "entrada.aspx") && !looks_like_login_page(html);
}

}  // namespace citius::html

// gumbo reports a failed assertion through glibc's __assert_fail; this definition takes its
// place in the process. Inside GumboFragmentMode::run it hands control back there; anywhere
// else it does what glibc's does.
extern "C" __attribute__((noreturn)) void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                          const char* function) noexcept {
    if (std::jmp_buf* escape = citius::html::assertion_escape) {
        citius::html::assertion_escape = nullptr;
        std::longjmp(*escape, 1);
    }
    std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, file,
                 line, function ? function : "", function ? ": " : "", assertion);
    std::abort();
}
