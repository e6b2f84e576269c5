#pragma once
// Pieces shared by the two files of citius::historico; not part of its API.

#include <cstddef>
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

// Test seams of the document writer; the program leaves them alone.
struct WriterSeams {
    // Called after each piece of a document is written, with the number of bytes written so far.
    void (*after_write)(std::size_t written) = nullptr;
    // Write as on a file system without unnamed temporary files (O_TMPFILE).
    bool without_tmpfile = false;
    // And without renameat2's RENAME_NOREPLACE.
    bool without_rename_noreplace = false;
};
extern WriterSeams writer_seams;

}  // namespace citius::historico::internal
