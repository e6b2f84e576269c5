#pragma once
// Reading records from JSON: stored records, command arguments, options.
//
// A record is described once, as a list of fields:
//
//     const shell::json::Record<Case>& case_record() {
//         static const auto r = shell::json::Record<Case>("Case")
//             .field("caseId", &Case::case_id)                 // required
//             .field("knownReferences", &Case::known_references);
//         return r;
//     }
//     const shell::json::Record<Options>& options_record() {
//         static const auto r = shell::json::Record<Options>("Options")
//             .field("fetchUnread", &Options::fetch_unread, false)   // defaulted
//             .field("cases", &Options::cases, case_record());       // list of records
//         return r;
//     }
//     shell::json::Result<Options> o = shell::json::read_text(options_record(), text);
//
// A record is accepted as an object (keys by name; unknown keys skipped but still well-formed;
// a key given twice is a failure; missing required keys reported after the present ones, in
// declaration order) or as an array of the field values in declaration order (missing
// trailing defaulted fields take their defaults). Field types: bool, std::string,
// std::vector<std::string>, a nested record, a std::vector of records.
//
// Failures are values. Read from text, the message ends with " at line {line} column {column}"
// (1-based, bytes); read from a parsed value, no position is written.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/expected.h"

namespace shell::json {

// Nesting deeper than this is refused wherever the shell reads, copies or keeps JSON that came
// from outside (command arguments, events, stores): nlohmann copies and compares recursively,
// so a deeply nested value would exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

struct ReadError {
    std::string message;
};

// A read value or the reader's failure.
template <typename T>
using Result = shell::Outcome<T, ReadError>;

// Single values, for one command argument. Null is a value of the wrong type.
Result<bool> read_bool(const nlohmann::ordered_json& value);
Result<std::string> read_string(const nlohmann::ordered_json& value);

// Parses one JSON text as nlohmann does, refusing nesting deeper than kMaxDepth before any
// value is built: "recursion limit exceeded at line {line} column {column}". Other failures
// carry nlohmann's parse-error text.
Result<nlohmann::ordered_json> parse_bounded(std::string_view text);

// Whether a parsed value nests no deeper than `limit` containers (walked without recursion).
bool within_depth(const nlohmann::ordered_json& value, std::size_t limit = kMaxDepth);

template <typename T>
class Record;

struct ReadOptions {
    // Failures quote the offending value ("invalid type: string \"x\""). Off for records that
    // hold secrets: the failure then names only the value's kind.
    bool quote_values = true;
};

namespace detail {

class Node;    // one value of the input, with its place in the text when read from text
class Reader;  // one read in progress: where it reads from and its first failure

// Each returns false once the failure is recorded in the reader.
bool decode(Reader& r, const Node& n, bool& out);
bool decode(Reader& r, const Node& n, std::string& out);
bool decode(Reader& r, const Node& n, std::vector<std::string>& out);
bool decode_list(Reader& r, const Node& n, const std::function<bool(const Node&)>& element);

struct FieldShape {
    std::string key;
    bool defaulted;
};
struct RecordShape {
    std::string name;  // "SyncOptions": expected texts read "struct SyncOptions"
    std::vector<FieldShape> fields;
};
bool decode_record(Reader& r, const Node& n, const RecordShape& shape,
                   const std::function<bool(std::size_t field, const Node&)>& read_field,
                   const std::function<void(std::size_t field)>& set_default);

using RootReader = std::function<bool(Reader&, const Node&)>;
std::optional<ReadError> run_text(std::string_view text, const RootReader& root, const ReadOptions& options);
std::optional<ReadError> run_value(const nlohmann::ordered_json& value, const RootReader& root);

template <typename M>
concept Plain = std::is_same_v<M, bool> || std::is_same_v<M, std::string> ||
                std::is_same_v<M, std::vector<std::string>>;

}  // namespace detail

template <typename T>
class Record {
    static_assert(std::is_default_constructible_v<T>, "records are filled in from T{}");

public:
    // `name` is the record's type name as failures show it ("struct {name}").
    explicit Record(std::string name) : shape_{std::move(name), {}} {}

    // A required field of a plain type.
    template <detail::Plain M>
    Record& field(std::string key, M T::*member) {
        return add(std::move(key), false,
                   [member](detail::Reader& r, const detail::Node& n, T& out) {
                       return detail::decode(r, n, out.*member);
                   },
                   {});
    }

    // A field of a plain type that takes `fallback` when absent.
    template <detail::Plain M>
    Record& field(std::string key, M T::*member, M fallback) {
        return add(std::move(key), true,
                   [member](detail::Reader& r, const detail::Node& n, T& out) {
                       return detail::decode(r, n, out.*member);
                   },
                   [member, fallback](T& out) { out.*member = fallback; });
    }
    Record& field(std::string key, std::string T::*member, const char* fallback) {
        return field(std::move(key), member, std::string(fallback));
    }

    // A required nested record.
    template <typename R>
    Record& field(std::string key, R T::*member, Record<R> nested) {
        return add(std::move(key), false,
                   [member, nested = std::move(nested)](detail::Reader& r, const detail::Node& n,
                                                        T& out) {
                       return nested.decode(r, n, out.*member);
                   },
                   {});
    }

    // A required list of records.
    template <typename R>
    Record& field(std::string key, std::vector<R> T::*member, Record<R> element) {
        return add(std::move(key), false,
                   [member, element = std::move(element)](detail::Reader& r,
                                                          const detail::Node& n, T& out) {
                       auto& list = out.*member;
                       list.clear();
                       return detail::decode_list(r, n, [&](const detail::Node& item) {
                           R value{};
                           if (!element.decode(r, item, value)) return false;
                           list.push_back(std::move(value));
                           return true;
                       });
                   },
                   {});
    }

    const std::string& name() const { return shape_.name; }

    // Used by the reader and by enclosing records.
    bool decode(detail::Reader& r, const detail::Node& n, T& out) const {
        return detail::decode_record(
            r, n, shape_,
            [&](std::size_t i, const detail::Node& value) { return readers_[i](r, value, out); },
            [&](std::size_t i) { defaults_[i](out); });
    }

private:
    using FieldReader = std::function<bool(detail::Reader&, const detail::Node&, T&)>;
    using FieldDefault = std::function<void(T&)>;

    Record& add(std::string key, bool defaulted, FieldReader read, FieldDefault fallback) {
        shape_.fields.push_back({std::move(key), defaulted});
        readers_.push_back(std::move(read));
        defaults_.push_back(std::move(fallback));
        return *this;
    }

    detail::RecordShape shape_;
    std::vector<FieldReader> readers_;
    std::vector<FieldDefault> defaults_;
};

// The whole text is one JSON value (blanks, tabs and line breaks around it allowed).
template <typename T>
Result<T> read_text(const Record<T>& record, std::string_view text, const ReadOptions& options = {}) {
    T out{};
    auto failure = detail::run_text(
        text, [&](detail::Reader& r, const detail::Node& n) { return record.decode(r, n, out); }, options);
    if (failure) return std::move(*failure);
    return out;
}

// An already-parsed value: keys are examined in ascending byte order of their names.
template <typename T>
Result<T> read_value(const Record<T>& record, const nlohmann::ordered_json& value) {
    T out{};
    auto failure = detail::run_value(
        value, [&](detail::Reader& r, const detail::Node& n) { return record.decode(r, n, out); });
    if (failure) return std::move(*failure);
    return out;
}

}  // namespace shell::json
