#pragma once
// The case detail page (dp.aspx): the header of one process.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "citius/error.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::html {
class Document;
}

namespace citius::detail {

struct CaseHeader {
    std::optional<std::string> court;
    std::optional<std::string> court_section;
    std::optional<std::string> species;
    std::optional<std::string> action_value;  // decimal number text, e.g. "1234567.89"
    std::optional<std::string> filed_at;      // ISO date-time text

    bool operator==(const CaseHeader&) const = default;
};

// The page refuses the case (a finding about the case, not a failure).
struct SkipReason {
    std::string reason;

    bool operator==(const SkipReason&) const = default;
};

using HeaderOutcome = std::variant<CaseHeader, SkipReason>;

// Folded text of the first element with that id; none when missing or blank.
std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id);

HeaderOutcome parse_case_header(std::string_view html);

Result<HeaderOutcome> fetch_case_header(client::CitiusClient& client, std::string_view id,
                                        std::string_view uno);

}  // namespace citius::detail
