/*
 * Exercises shell::json::Record, a table that binds named fields to struct members and reads them
 * in two ways. read_text reads raw text and reports faults with a line and byte column. read_value
 * reads an already parsed ordered_json and reports faults without positions. A record accepts
 * either an object keyed by field name or an array in declaration order, and nested records are
 * passed along with the field that holds them. The scalar readers read_bool and read_string are
 * checked here too, as are parse_bounded and within_depth, which refuse nesting beyond 128 levels.
 */
#include "shell/json_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;
using shell::json::Record;

// Its fields are bound in the order id, number, refs, which is the order the array form must use.
struct Entry {
    std::string id;
    std::string number;
    std::vector<std::string> refs;
};

// entries is read element by element through entry_record, so a fault inside an entry reports
// "struct Entry".
struct Options {
    bool fetch = false;
    std::vector<Entry> entries;
};

// The member starts true so that a test can tell the declared default from T{}.
struct Prefs {
    bool enabled = true;
};

// A record with a single field, used to check the singular wording "with 1 element".
struct One {
    std::string name;
};

// Built once on first use and shared by later calls. options_record nests this same instance for
// each element of entries.
const Record<Entry>& entry_record() {
    static const auto r = Record<Entry>("Entry")
                              .field("id", &Entry::id)
                              .field("number", &Entry::number)
                              .field("refs", &Entry::refs);
    return r;
}

// The third argument hands over the record used for each element of the entries sequence.
const Record<Options>& options_record() {
    static const auto r = Record<Options>("Options")
                              .field("fetch", &Options::fetch)
                              .field("entries", &Options::entries, entry_record());
    return r;
}

const Record<Prefs>& prefs_record() {
    // The third argument false is the value used when the field is absent. So "{}" and "[]" both
    // read as false, not as the member's initializer.
    static const auto r = Record<Prefs>("Prefs").field("enabled", &Prefs::enabled, false);
    return r;
}

const Record<One>& one_record() {
    static const auto r = Record<One>("One").field("name", &One::name);
    return r;
}

// A compact picture of a read record, so tables can state the expected value in one string.
std::string show(const Options& o) {
    // For example, fetch true with one entry a, 1/24 and refs r1, r2 shows as "T (a,1/24,r1,r2)".
    std::string s = o.fetch ? "T" : "F";
    for (const auto& e : o.entries) {
        s += " (" + e.id + "," + e.number;
        for (const auto& r : e.refs) s += "," + r;
        s += ")";
    }
    return s;
}

struct Case {
    std::string input;
    std::string expected;  // show() of the record, or the exact failure text
};

// Reads each input as text and compares either show() of the result or the exact error message, so
// one table can mix accepted and refused inputs. SCOPED_TRACE tags any failure with its input.
template <typename T, typename Show>
void check_text(const Record<T>& record, const std::vector<Case>& cases, Show show) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = shell::json::read_text(record, c.input);
        EXPECT_EQ(got ? show(*got) : got.error().message, c.expected);
    }
}

// Parses each input with ordered_json::parse first, so every input here must be well-formed JSON.
// The reader then sees only the value, and its messages carry no position.
template <typename T, typename Show>
void check_value(const Record<T>& record, const std::vector<Case>& cases, Show show) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = shell::json::read_value(record, ordered_json::parse(c.input));
        EXPECT_EQ(got ? show(*got) : got.error().message, c.expected);
    }
}

std::string show_prefs(const Prefs& p) { return p.enabled ? "T" : "F"; }

TEST(JsonRecordText, AcceptedForms) {
    // Accepts the object form in any key order and the array form in field order. Surrounding
    // whitespace is allowed, and an array may mix array and object elements.
    check_text(options_record(),
               {
                   {R"({"fetch":false,"entries":[]})", "F"},
                   {R"([false,[]])", "F"},
                   {" \t\r\n[true,[]]\n\t ", "T"},
                   {R"({"entries":[{"refs":["r1","r2"],"number":"1/24","id":"a"}],"fetch":true})",
                    "T (a,1/24,r1,r2)"},
                   {R"([true,[["a","1",[]],{"id":"b","number":"2","refs":["x"]}]])",
                    "T (a,1) (b,2,x)"},
                   // unknown keys of any shape are skipped
                   {R"({"x":{"deep":[1,-2.5e3,{"n":null}]},"fetch":true,"y":"z","entries":[]})",
                    "T"},
                   // escapes are decoded before keys compare; texts are kept exactly
                   {R"({"fet\u0063h":true,"entries":[[" a ","",["\u00e7\n"]]]})",
                    "T ( a ,,\xc3\xa7\n)"},
               },
               show);
    // An empty object and an empty array both leave enabled at its declared default of false.
    check_text(prefs_record(),
               {
                   {"{}", "F"},
                   {"[]", "F"},
                   {"[true]", "T"},
                   {R"({"other":[1],"enabled":true})", "T"},
               },
               show_prefs);
}

TEST(JsonRecordText, RecordFaultsWithPositions) {
    // Positions follow a pattern. A missing field is reported at the object's closing brace, a
    // wrong scalar at its last byte, a wrong container at its opening bracket, and a surplus array
    // element at its first byte. For example, in {"fetch":null,...} the null spans columns 10 to
    // 13, so the error says column 13.
    check_text(
        options_record(),
        {
            {R"({"entries":[]})", "missing field `fetch` at line 1 column 14"},
            {"{}", "missing field `fetch` at line 1 column 2"},
            {R"({"fetch":true})", "missing field `entries` at line 1 column 14"},
            {"[true]", "invalid length 1, expected struct Options with 2 elements at line 1 column 6"},
            {"[]", "invalid length 0, expected struct Options with 2 elements at line 1 column 2"},
            {"[true,[],1]", "trailing characters at line 1 column 10"},
            {R"([true,[], "more"])", "trailing characters at line 1 column 11"},
            {R"({"fetch":true,"fetch":false,"entries":[]})",
             "duplicate field `fetch` at line 1 column 21"},
            // the repeated key is the fault even when its value never comes
            {R"({"fetch":true,"fetch":)", "duplicate field `fetch` at line 1 column 21"},
            {"null", "invalid type: null, expected struct Options at line 1 column 4"},
            {"15", "invalid type: integer `15`, expected struct Options at line 1 column 2"},
            {"15 ", "invalid type: integer `15`, expected struct Options at line 1 column 2"},
            {R"("x")", R"(invalid type: string "x", expected struct Options at line 1 column 3)"},
            {R"({"fetch":"true","entries":[]})",
             R"(invalid type: string "true", expected a boolean at line 1 column 15)"},
            {R"({"fetch":null,"entries":[]})",
             "invalid type: null, expected a boolean at line 1 column 13"},
            {R"({"fetch":-3,"entries":[]})",
             "invalid type: integer `-3`, expected a boolean at line 1 column 11"},
            {R"({"fetch":1.5,"entries":[]})",
             "invalid type: floating point `1.5`, expected a boolean at line 1 column 12"},
            {R"({"fetch":[true],"entries":[]})",
             "invalid type: sequence, expected a boolean at line 1 column 10"},
            {R"({"fetch":true,"entries":{}})",
             "invalid type: map, expected a sequence at line 1 column 25"},
            {R"({"fetch":true,"entries":[null]})",
             "invalid type: null, expected struct Entry at line 1 column 29"},
            {R"({"fetch":true,"entries":[{"id":"a","number":"1"}]})",
             "missing field `refs` at line 1 column 48"},
            {R"([true,[["a"]]])",
             "invalid length 1, expected struct Entry with 3 elements at line 1 column 12"},
            {R"([true,[["a","1",[7]]]])",
             "invalid type: integer `7`, expected a string at line 1 column 18"},
            {R"([true,[["a",false,[]]]])",
             "invalid type: boolean `false`, expected a string at line 1 column 17"},
            {R"([true,[["a","1","r"]]])",
             R"(invalid type: string "r", expected a sequence at line 1 column 19)"},
            // lines and columns count bytes; a line feed starts the next line
            {"{\n  \"fetch\": \"yes\",\n  \"entries\": []\n}",
             R"(invalid type: string "yes", expected a boolean at line 2 column 16)"},
            {"{\n\"entries\": []\n}", "missing field `fetch` at line 3 column 1"},
            {"[\ntrue,\n[],\n3]", "trailing characters at line 4 column 1"},
            {"{\"\xc3\xa7\":1,\"fetch\":0,\"entries\":[]}",
             "invalid type: integer `0`, expected a boolean at line 1 column 17"},
            {R"({"fetch":true,"entries":[]} x)", "trailing characters at line 1 column 29"},
            {"[true,[]]\n[]", "trailing characters at line 2 column 1"},
        },
        show);
    // A record with one field reports a second array element as trailing characters at its first
    // byte, column 7. read_value reports the same surplus as an invalid length.
    check_text(prefs_record(),
               {
                   {"[true,false]", "trailing characters at line 1 column 7"},
                   {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
                   {R"({"enabled":"true"})",
                    R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
                   {R"({"enabled":true,"enabled":true})",
                    "duplicate field `enabled` at line 1 column 25"},
                   {"[15]", "invalid type: integer `15`, expected a boolean at line 1 column 3"},
               },
               show_prefs);
    // With one field the message says "1 element", not "1 elements".
    check_text(one_record(), {{"[]", "invalid length 0, expected struct One with 1 element at line 1 column 2"}},
               [](const One& o) { return o.name; });
}

TEST(JsonRecordText, MalformedText) {
    check_text(options_record(),
               {
                   {"", "EOF while parsing a value at line 1 column 0"},
                   {"  \n", "EOF while parsing a value at line 2 column 0"},
                   {R"({"fetch":true,)", "EOF while parsing an object at line 1 column 14"},
                   {R"({"fetch":)", "EOF while parsing a value at line 1 column 9"},
                   {R"([true,[])", "EOF while parsing a list at line 1 column 8"},
                   {R"({"fetch":"a)", "EOF while parsing a string at line 1 column 11"},
                   {R"({"fetch":tru})", "expected ident at line 1 column 13"},
                   {R"({"fetch" true})", "expected `:` at line 1 column 10"},
                   {R"({"fetch":true "entries":[]})", "expected `,` or `}` at line 1 column 15"},
                   {R"([true [] ])", "expected `,` or `]` at line 1 column 7"},
                   {R"({"fetch":true,})", "trailing comma at line 1 column 15"},
                   {R"([true,[],])", "trailing comma at line 1 column 10"},
                   {R"({fetch:true})", "key must be a string at line 1 column 2"},
                   {R"({"fetch":"\q"})", "invalid escape at line 1 column 12"},
                   {"{\"fetch\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
                   // an unknown key's value must still be well-formed
                   {R"({"x":[1,,2],"fetch":true,"entries":[]})", "expected value at line 1 column 9"},
                   // the first fault in the text is the one reported
                   {R"({"x":[,],"fetch":"no"})", "expected value at line 1 column 7"},
                   {R"({"fetch":"no","entries":[)",
                    R"(invalid type: string "no", expected a boolean at line 1 column 13)"},
                   {R"({"fetch":"no","entries":5})",
                    R"(invalid type: string "no", expected a boolean at line 1 column 13)"},
               },
               show);
}

TEST(JsonRecordText, HostileTextIsRefusedCleanly) {
    // A byte-order mark is not skipped, so it is an unexpected value at column 1. A NUL byte is
    // neither whitespace nor an end of text, and invalid UTF-8 inside a string is refused. Worked
    // positions: in {"fetch":1e400,...} the number ends at column 14, and in [true,[]]\0[] the NUL
    // is the first byte past the array, at column 10.
    check_text(options_record(),
               {
                   {"{\"id\xff\":1}", "invalid UTF-8 in a string at line 1 column 5"},
                   {"{\"fetch\":\"\xc3(\"}", "invalid UTF-8 in a string at line 1 column 12"},
                   {"\xc3\xa7", "expected value at line 1 column 1"},
                   {"\xEF\xBB\xBF[true,[]]", "expected value at line 1 column 1"},
                   {R"({"fetch":1e400,"entries":[]})",
                    "number out of range at line 1 column 14"},
                   {std::string("[true,\0[]]", 10), "expected value at line 1 column 7"},
                   {std::string("[true,[]]\0[]", 12), "trailing characters at line 1 column 10"},
                   {std::string("[true,[]] \0", 11), "trailing characters at line 1 column 11"},
               },
               show);
    // Deep nesting, even under a key that is skipped, ends with an error instead of the stack.
    const std::string deep = R"({"x":)" + std::string(100000, '[');
    // The object opens level 1, and the 128 brackets after {"x": fill columns 6 to 133. The
    // bracket at column 133 opens level 129, where the limit is exceeded, even though the key
    // would otherwise be skipped.
    auto got = shell::json::read_text(options_record(), deep);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "recursion limit exceeded at line 1 column 133");
}

TEST(JsonRecordValue, ParsedValuesHaveNoPositionsAndSortedKeys) {
    // Unlike read_text, object keys are visited in sorted order, so a fault under "entries" is
    // reported before one under "fetch" whatever the text order. A surplus array element is
    // reported as an invalid length rather than as trailing characters.
    check_value(options_record(),
                {
                    {R"({"fetch":false,"entries":[],"other":{}})", "F"},
                    {R"([true,[["a","1",["r"]]]])", "T (a,1,r)"},
                    {R"({"entries":[]})", "missing field `fetch`"},
                    {"{}", "missing field `fetch`"},
                    {"[true]", "invalid length 1, expected struct Options with 2 elements"},
                    {"[true,[],1]", "invalid length 3, expected fewer elements in array"},
                    {"null", "invalid type: null, expected struct Options"},
                    {R"({"fetch":"true","entries":[]})",
                     R"(invalid type: string "true", expected a boolean)"},
                    // "entries" sorts before "fetch": its fault is found first
                    {R"({"fetch":"no","entries":5})", "invalid type: integer `5`, expected a sequence"},
                    // present keys are all read before a missing one is reported
                    {R"({"entries":[{"number":7}],"fetch":true})",
                     "invalid type: integer `7`, expected a string"},
                    {R"({"fetch":true,"entries":[{"number":"1","id":"a"}]})", "missing field `refs`"},
                    {R"({"fetch":true,"entries":[["a","1",[],"x"]]})",
                     "invalid length 4, expected fewer elements in array"},
                },
                show);
    // The array form may stop before the defaulted field, but may not run past it. A floating
    // point 1.0 is not accepted as a boolean.
    check_value(prefs_record(),
                {
                    {"[]", "F"},
                    {"{}", "F"},
                    {"[false]", "F"},
                    {"[true,true]", "invalid length 2, expected fewer elements in array"},
                    {R"({"enabled":1.0})", "invalid type: floating point `1.0`, expected a boolean"},
                },
                show_prefs);

    // A deep value under an unknown key is skipped; a record does not reach that depth.
    ordered_json deep = ordered_json::array();
    // Each pass wraps the previous array in a new one, so the final value is nested 1001 levels
    // deep. That is well beyond the 128 the text reader allows.
    for (int i = 0; i < 1000; ++i) {
        ordered_json outer = ordered_json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // The value under the unknown key x is skipped whatever its depth, and enabled falls back to
    // its default of false.
    auto got = shell::json::read_value(prefs_record(), ordered_json{{"x", deep}});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->enabled);
}

TEST(JsonScalars, BoolAndStringReaders) {
    // Message shapes for the scalar readers: strings are quoted with JSON escapes, numbers and
    // booleans appear in backticks, and objects and arrays are named "map" and "sequence".
    struct ScalarCase {
        ordered_json value;
        std::string as_bool;
        std::string as_string;
    };
    const std::vector<ScalarCase> cases = {
        {true, "true", "invalid type: boolean `true`, expected a string"},
        {false, "false", "invalid type: boolean `false`, expected a string"},
        {"x", R"(invalid type: string "x", expected a boolean)", "x"},
        {"a\"b\\\n", R"(invalid type: string "a\"b\\\n", expected a boolean)", "a\"b\\\n"},
        {nullptr, "invalid type: null, expected a boolean", "invalid type: null, expected a string"},
        {1, "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a string"},
        {-1, "invalid type: integer `-1`, expected a boolean", "invalid type: integer `-1`, expected a string"},
        {2.5, "invalid type: floating point `2.5`, expected a boolean",
         "invalid type: floating point `2.5`, expected a string"},
        {ordered_json::object(), "invalid type: map, expected a boolean", "invalid type: map, expected a string"},
        {ordered_json::array(), "invalid type: sequence, expected a boolean",
         "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto b = shell::json::read_bool(c.value);
        EXPECT_EQ(b ? (*b ? "true" : "false") : b.error().message, c.as_bool);
        auto s = shell::json::read_string(c.value);
        EXPECT_EQ(s ? *s : s.error().message, c.as_string);
    }
}

}  // namespace

TEST(JsonBounded, DepthIsRefusedBeforeAnyValueIsBuilt) {
    auto nest = [](std::size_t n, const std::string& inner) {
        return std::string(n, '[') + inner + std::string(n, ']');
    };
    struct Case {
        std::string text;
        bool ok;
        std::string error_prefix;  // when refused
    } cases[] = {
        {nest(128, ""), true, ""},
        {nest(129, ""), false, "recursion limit exceeded at line 1 column 129"},
        // Brackets inside strings, escaped quotes included, are text, not nesting.
        {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true, ""},
        {"{\"a\":\n" + nest(200, "1") + "}", false, "recursion limit exceeded at line 2 column 128"},
        {nest(100000, ""), false, "recursion limit exceeded"},
        {"[1,", false, "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        auto r = shell::json::parse_bounded(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u) << r.error().message;
        }
    }
}

TEST(JsonBounded, WithinDepthWalksWithoutRecursion) {
    // cur always points at the innermost array. After 127 more are added the value is 128 levels
    // deep, which within_depth accepts with its default limit. Adding the object inside makes it
    // 129 and it is refused.
    ordered_json deep = ordered_json::array();
    ordered_json* cur = &deep;
    for (int i = 0; i < 127; ++i) cur = &cur->emplace_back(ordered_json::array());
    EXPECT_TRUE(shell::json::within_depth(deep));
    cur->emplace_back(ordered_json::object({{"k", 1}}));
    EXPECT_FALSE(shell::json::within_depth(deep));
    // With a limit of 0 a scalar still passes, since it opens no level, but even an empty array
    // does not.
    EXPECT_TRUE(shell::json::within_depth(ordered_json("scalar"), 0));
    EXPECT_FALSE(shell::json::within_depth(ordered_json::array(), 0));
}
