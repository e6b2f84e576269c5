#include "shell/json_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace shell::json {
namespace detail {

// Line and column after a byte was consumed: a line feed starts the next line at column 0.
// Line 0 means "no position" (values that were not read from text).
struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
};

enum class Kind { Missing, Null, Bool, Integer, Unsigned, Float, String, Binary, Object, Array };

// Nesting deeper than kMaxDepth is refused (text) or left unread (parsed values), so that
// hostile input cannot exhaust the stack; records themselves nest only a few levels.

struct Member;

// A value of the input. Read from text, a node may be cut short by a syntax error: `complete`
// is false, and a Missing node stands where a value was due but never came.
class Node {
public:
    Kind kind = Kind::Missing;
    bool complete = false;
    bool truncated = false;  // a parsed container below kMaxDepth: its contents were not copied
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double real = 0;
    std::string text;
    std::vector<Member> members;
    std::vector<Node> items;
    Pos start;  // first byte
    Pos end;    // last byte
};

struct Member {
    std::string key;
    Pos key_end;  // the key's closing quote
    Node value;
};

class Reader {
public:
    Reader(bool from_text, const std::optional<ReadError>& syntax, bool quote_values = true)
        : from_text(from_text), quote_values(quote_values), syntax(syntax) {}

    bool fail(const std::string& message, Pos at) {
        failure = ReadError{message};
        if (at.line != 0) {
            failure->message += " at line " + std::to_string(at.line) + " column " +
                                std::to_string(at.column);
        }
        return false;
    }
    // The node was cut short by malformed text: the syntax error is the fault.
    bool fail_syntax() {
        failure = syntax ? *syntax : ReadError{"malformed JSON"};
        return false;
    }

    const bool from_text;
    const bool quote_values;  // false: failures name a value's kind, never the value
    const std::optional<ReadError>& syntax;
    std::optional<ReadError> failure;
};

namespace {

std::string quote_string(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nlohmann::ordered_json(v).dump();
}

// What the value is, as a failure names it: null, boolean `true`, string "x", map, ...
std::string unexpected(const Node& n, bool quote_values) {
    if (!quote_values) {
        switch (n.kind) {
        case Kind::Bool: return "boolean";
        case Kind::Integer:
        case Kind::Unsigned: return "integer";
        case Kind::Float: return "floating point";
        case Kind::String: return "string";
        default: break;
        }
    }
    switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Kind::Float: return "floating point `" + float_text(n.real) + "`";
    case Kind::String: return "string " + quote_string(n.text);
    case Kind::Binary: return "byte array";
    case Kind::Object: return "map";
    case Kind::Array: return "sequence";
    case Kind::Missing: break;
    }
    return "nothing";
}

bool fail_type(Reader& r, const Node& n, const std::string& expected) {
    if (n.kind == Kind::Missing) return r.fail_syntax();
    // A container is refused at its opening bracket, a scalar at its last byte.
    const bool container = n.kind == Kind::Object || n.kind == Kind::Array;
    return r.fail("invalid type: " + unexpected(n, r.quote_values) + ", expected " + expected,
                  container ? n.start : n.end);
}

// ---- parsed value to node ----

Node scalar_node(const nlohmann::ordered_json& v) {
    using V = nlohmann::ordered_json::value_t;
    Node n;
    n.complete = true;
    switch (v.type()) {
    case V::null:
    case V::discarded: n.kind = Kind::Null; break;
    case V::boolean: n.kind = Kind::Bool; n.boolean = v.get<bool>(); break;
    case V::number_integer: n.kind = Kind::Integer; n.integer = v.get<std::int64_t>(); break;
    case V::number_unsigned:
        n.kind = Kind::Unsigned;
        n.unsigned_integer = v.get<std::uint64_t>();
        break;
    case V::number_float: n.kind = Kind::Float; n.real = v.get<double>(); break;
    case V::string: n.kind = Kind::String; n.text = v.get_ref<const std::string&>(); break;
    case V::binary: n.kind = Kind::Binary; break;
    case V::object: n.kind = Kind::Object; break;
    case V::array: n.kind = Kind::Array; break;
    }
    return n;
}

Node to_node(const nlohmann::ordered_json& v, std::size_t depth) {
    Node n = scalar_node(v);
    if ((v.is_object() || v.is_array()) && depth >= kMaxDepth) {
        n.truncated = true;
    } else if (v.is_object()) {
        n.members.reserve(v.size());
        for (const auto& [key, value] : v.items()) n.members.push_back({key, {}, to_node(value, depth + 1)});
        // A parsed value's keys are examined in ascending byte order of their names.
        std::sort(n.members.begin(), n.members.end(),
                  [](const Member& a, const Member& b) { return a.key < b.key; });
    } else if (v.is_array()) {
        n.items.reserve(v.size());
        for (const auto& item : v) n.items.push_back(to_node(item, depth + 1));
    }
    return n;
}

// ---- text to node ----

// Follows the bytes the parser consumes, for positions.
struct Tracker {
    Pos cur{1, 0};     // after the last byte consumed
    Pos before{1, 0};  // before the last byte consumed
    bool at_end = false;
    bool marking = true;  // looking for the first byte of the next token
    Pos token_start{1, 0};
    char token_first = 0;  // the byte at token_start

    void consume(char c) {
        before = cur;
        if (c == '\n') {
            ++cur.line;
            cur.column = 0;
        } else {
            ++cur.column;
        }
        if (marking && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') {
            token_start = cur;
            token_first = c;
            marking = false;
        }
    }
    void mark_next_token() { marking = true; }
    // The parser reads one byte past a number (unless the text ends there).
    Pos number_end() const { return at_end ? cur : before; }
    Pos next_token_or_current() const { return marking ? cur : token_start; }
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        t_->consume(*p_);
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // The parser compares with the end before every read: equality means it found the end.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        const bool same = a.p_ == b.p_;
        if (same) a.t_->at_end = true;
        return same;
    }

private:
    const char* p_;
    Tracker* t_;
};

bool contains(const std::string& s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

// SAX handler that builds the node tree, keeping going until the text ends or is malformed.
class Builder {
public:
    using json = nlohmann::ordered_json;

    explicit Builder(Tracker& t) : t_(t) {}

    bool null() { return scalar(Kind::Null, t_.cur); }
    bool boolean(bool v) {
        Node& n = place(Kind::Bool, t_.cur);
        n.boolean = v;
        return done(n);
    }
    bool number_integer(json::number_integer_t v) {
        Node& n = place(Kind::Integer, t_.number_end());
        n.integer = v;
        return done(n);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node& n = place(Kind::Unsigned, t_.number_end());
        n.unsigned_integer = v;
        return done(n);
    }
    bool number_float(json::number_float_t v, const std::string&) {
        Node& n = place(Kind::Float, t_.number_end());
        n.real = v;
        return done(n);
    }
    bool string(std::string& v) {
        Node& n = place(Kind::String, t_.cur);
        n.text = std::move(v);
        return done(n);
    }
    bool binary(json::binary_t&) { return scalar(Kind::Binary, t_.cur); }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool key(std::string& k) {
        stack_.back()->members.push_back({std::move(k), t_.cur, Node{}});
        t_.mark_next_token();
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        const std::string what = ex.what();
        Pos at = t_.cur;
        std::string description;
        // The parser also takes a NUL byte for the end of the input.
        const bool eof = contains(what, "unexpected end of input") && t_.at_end;
        const char first = t_.marking ? 0 : t_.token_first;
        if (root_done_) {
            description = "trailing characters";
            at = t_.next_token_or_current();
        } else if (contains(what, "number overflow")) {
            description = "number out of range";
            at = t_.number_end();
        } else if (contains(what, "missing closing quote")) {
            description = "EOF while parsing a string";
        } else if (eof) {
            if (contains(what, "while parsing object")) {
                description = "EOF while parsing an object";
            } else if (contains(what, "while parsing array")) {
                description = "EOF while parsing a list";
            } else {
                description = "EOF while parsing a value";
            }
        } else if (contains(what, "; last read: '")) {
            // The lexer refused the bytes where it stopped.
            if (contains(what, "control character")) {
                description = "control character (\\u0000-\\u001F) found while parsing a string";
            } else if (contains(what, "ill-formed UTF-8")) {
                description = "invalid UTF-8 in a string";
            } else if (contains(what, "surrogate")) {
                description = "invalid unicode code point";
            } else if (contains(what, "backslash") || contains(what, "4 hex digits")) {
                description = "invalid escape";
            } else if (contains(what, "invalid number")) {
                description = "invalid number";
            } else if (contains(what, "while parsing object key")) {
                description = "key must be a string";
                at = t_.next_token_or_current();
            } else if (contains(what, "invalid literal") &&
                       (first == 't' || first == 'f' || first == 'n')) {
                description = "expected ident";
            } else {
                description = "expected value";
            }
        } else {
            // A well-formed token in the wrong place: point at its first byte.
            at = t_.next_token_or_current();
            const bool in_array = !stack_.empty() && stack_.back()->kind == Kind::Array;
            if (contains(what, "while parsing object key")) {
                description = first == '}' ? "trailing comma" : "key must be a string";
            } else if (contains(what, "while parsing object separator")) {
                description = "expected `:`";
            } else if (contains(what, "while parsing object")) {
                description = "expected `,` or `}`";
            } else if (contains(what, "while parsing array")) {
                description = "expected `,` or `]`";
            } else if (first == ']' && in_array && !stack_.back()->items.empty()) {
                description = "trailing comma";
            } else {
                description = "expected value";
            }
        }
        error_ = ReadError{description + " at line " + std::to_string(at.line) + " column " +
                           std::to_string(at.column)};
        return false;
    }

    Node& root() { return root_; }
    const std::optional<ReadError>& syntax_error() const { return error_; }

private:
    // The node where the next value goes: the root, the next array item, or the value of the
    // object key just read.
    Node& slot() {
        if (stack_.empty()) return root_;
        Node* top = stack_.back();
        if (top->kind == Kind::Array) return top->items.emplace_back();
        return top->members.back().value;
    }
    Node& place(Kind kind, Pos end) {
        Node& n = slot();
        n.kind = kind;
        n.start = t_.next_token_or_current();
        n.end = end;
        return n;
    }
    bool scalar(Kind kind, Pos end) { return done(place(kind, end)); }
    bool done(Node& n) {
        n.complete = true;
        if (stack_.empty()) root_done_ = true;
        t_.mark_next_token();
        return true;
    }
    bool open(Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = ReadError{"recursion limit exceeded at line " + std::to_string(t_.cur.line) +
                               " column " + std::to_string(t_.cur.column)};
            return false;
        }
        Node& n = place(kind, t_.cur);
        n.start = t_.cur;
        stack_.push_back(&n);
        t_.mark_next_token();
        return true;
    }
    bool close() {
        Node* n = stack_.back();
        stack_.pop_back();
        n->end = t_.cur;
        return done(*n);
    }

    Tracker& t_;
    Node root_;
    // Open containers, innermost last. Each is the last item of its parent, which does not
    // grow while the child is open, so the pointers stay valid.
    std::vector<Node*> stack_;
    bool root_done_ = false;
    std::optional<ReadError> error_;
};

std::string elements_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

bool decode(Reader& r, const Node& n, bool& out) {
    if (n.kind != Kind::Bool) return fail_type(r, n, "a boolean");
    out = n.boolean;
    return true;
}

bool decode(Reader& r, const Node& n, std::string& out) {
    if (n.kind != Kind::String) return fail_type(r, n, "a string");
    out = n.text;
    return true;
}

bool decode(Reader& r, const Node& n, std::vector<std::string>& out) {
    out.clear();
    return decode_list(r, n, [&](const Node& item) {
        std::string s;
        if (!decode(r, item, s)) return false;
        out.push_back(std::move(s));
        return true;
    });
}

bool decode_list(Reader& r, const Node& n, const std::function<bool(const Node&)>& element) {
    if (n.kind != Kind::Array) return fail_type(r, n, "a sequence");
    if (n.truncated) return r.fail("recursion limit exceeded", {});
    for (const Node& item : n.items) {
        if (!element(item)) return false;
    }
    if (!n.complete) return r.fail_syntax();
    return true;
}

bool decode_record(Reader& r, const Node& n, const RecordShape& shape,
                   const std::function<bool(std::size_t, const Node&)>& read_field,
                   const std::function<void(std::size_t)>& set_default) {
    const std::size_t count = shape.fields.size();
    if (n.truncated) return r.fail("recursion limit exceeded", {});
    if (n.kind == Kind::Object) {
        std::vector<bool> seen(count, false);
        for (const Member& m : n.members) {
            std::size_t i = 0;
            while (i < count && shape.fields[i].key != m.key) ++i;
            if (i == count) {
                // Unknown keys are skipped, but their value must be well-formed.
                if (!m.value.complete) return r.fail_syntax();
                continue;
            }
            if (seen[i]) return r.fail("duplicate field `" + m.key + "`", m.key_end);
            seen[i] = true;
            if (!read_field(i, m.value)) return false;
        }
        if (!n.complete) return r.fail_syntax();
        for (std::size_t i = 0; i < count; ++i) {
            if (seen[i]) continue;
            if (!shape.fields[i].defaulted) {
                return r.fail("missing field `" + shape.fields[i].key + "`", n.end);
            }
            set_default(i);
        }
        return true;
    }
    if (n.kind == Kind::Array) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i < n.items.size()) {
                if (!read_field(i, n.items[i])) return false;
                continue;
            }
            if (!n.complete) return r.fail_syntax();
            if (!shape.fields[i].defaulted) {
                return r.fail("invalid length " + std::to_string(i) + ", expected struct " +
                                  shape.name + " with " + elements_text(count),
                              n.end);
            }
            set_default(i);
        }
        if (n.items.size() > count) {
            if (r.from_text) return r.fail("trailing characters", n.items[count].start);
            return r.fail("invalid length " + std::to_string(n.items.size()) +
                              ", expected fewer elements in array",
                          {});
        }
        if (!n.complete) return r.fail_syntax();
        return true;
    }
    return fail_type(r, n, "struct " + shape.name);
}

std::optional<ReadError> run_text(std::string_view text, const RootReader& root, const ReadOptions& options) {
    // The parser would skip a byte order mark; only blanks, tabs and line breaks may stand
    // before the value.
    if (text.starts_with("\xEF\xBB\xBF")) return ReadError{"expected value at line 1 column 1"};
    Tracker tracker;
    Builder builder(tracker);
    CountingIterator first(text.data(), &tracker);
    CountingIterator last(text.data() + text.size(), &tracker);
    nlohmann::ordered_json::sax_parse(first, last, &builder, nlohmann::ordered_json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    Reader reader(true, builder.syntax_error(), options.quote_values);
    if (!root(reader, builder.root())) return reader.failure;
    // Read in full, so any syntax error lies after the value.
    if (builder.syntax_error()) return builder.syntax_error();
    if (!tracker.at_end) {
        // The parser stopped early at a NUL byte, which it takes for the end of the input.
        return ReadError{"trailing characters at line " + std::to_string(tracker.cur.line) +
                         " column " + std::to_string(tracker.cur.column)};
    }
    return std::nullopt;
}

std::optional<ReadError> run_value(const nlohmann::ordered_json& value, const RootReader& root) {
    const std::optional<ReadError> no_syntax_error;
    Reader reader(false, no_syntax_error);
    const Node node = to_node(value, 0);
    if (!root(reader, node)) return reader.failure;
    return std::nullopt;
}

}  // namespace detail

Result<bool> read_bool(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    const std::optional<ReadError> none;
    detail::Reader r(false, none);
    bool out = false;
    detail::decode(r, detail::scalar_node(value), out);
    return *r.failure;
}

Result<std::string> read_string(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    const std::optional<ReadError> none;
    detail::Reader r(false, none);
    std::string out;
    detail::decode(r, detail::scalar_node(value), out);
    return *r.failure;
}

Result<nlohmann::ordered_json> parse_bounded(std::string_view text) {
    // A scan of the brackets outside strings finds the depth before nlohmann builds anything.
    std::size_t depth = 0, line = 1, column = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return ReadError{"recursion limit exceeded at line " + std::to_string(line) + " column " +
                                 std::to_string(column)};
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::exception& e) {  // parse_error, and out_of_range for 1e999
        return ReadError{e.what()};
    }
}

bool within_depth(const nlohmann::ordered_json& value, std::size_t limit) {
    std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > limit) return false;
        for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
    return true;
}

}  // namespace shell::json
