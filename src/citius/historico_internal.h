#pragma once
// Pieces shared by the two files of citius::historico; not part of its API.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace citius::historico::internal {

// A compiled PCRE2 pattern (UTF, UCP, JIT). Immutable after construction, so one instance may be
// shared between threads; each match uses its own match data.
class Regex {
public:
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Capture groups 1..n of the first match; none without a match. Invalid UTF-8 in the
    // subject is read with U+FFFD in its place.
    std::optional<std::vector<std::string>> first_match(std::string_view subject) const;

private:
    void* code_;
};

}  // namespace citius::historico::internal
