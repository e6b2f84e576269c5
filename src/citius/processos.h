#pragma once
// The Processos tree: courts, their sections and their processes, read level by level from the
// portal's TreeElements.ashx fragments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client_encoding.h"
#include "citius/error.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::processos {

inline constexpr std::string_view kProcessosPath = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr std::string_view kTreeElementsPath = "/habilus/Ajax/TreeElements.ashx";

// One node of one tree level.
struct TreeSpan {
    std::string id;     // trimmed and percent-decoded; never empty
    std::string label;  // element text of the span

    bool operator==(const TreeSpan&) const = default;
};

// One process: its id, the id of the section it was found under (the UNO of the case pages),
// and its label.
struct ProcessRef {
    std::string id;
    std::string uno;
    std::string label;

    bool operator==(const ProcessRef&) const = default;
};

// A span id as later requests carry it: trimmed of white space, then %XX decoded (other text
// unchanged, "+" kept) and read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_span_id(std::string_view raw);

// Spans of the given class in a fragment, in document order; spans without a usable id are
// passed over.
std::vector<TreeSpan> parse_tree_spans(std::string_view fragment, std::string_view class_name);

// "1234/20.0T8LSB - Acção comum" -> "1234/20.0T8LSB"; a label without " - " gives itself, trimmed.
std::string court_case_number_from_label(std::string_view label);

// One POST to TreeElements.ashx with the fields in order; the reply body when the status is 2xx.
Result<std::string> tree_elements(client::CitiusClient& client, const client::FormFields& fields);

// Every process of every section of every court, in tree order. Any failure fails the whole list.
Result<std::vector<ProcessRef>> list_active_processes(client::CitiusClient& client);

// The first process whose court case number equals the given one (trimmed, ASCII case folded),
// found through the page's search form; none when no process matches.
Result<std::optional<ProcessRef>> search_by_process_number(client::CitiusClient& client,
                                                           std::string_view number);

}  // namespace citius::processos
