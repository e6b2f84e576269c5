#pragma once
// The parties (intervenientes) of a process: the parties page i.aspx with its nested list, and
// one detail page id.aspx per party with the NIF and a table of contacts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/error.h"
#include "citius/html.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::parties {

// One party as the parties page lists it.
struct TreeParty {
    std::string id;    // trimmed and percent-decoded span id; never empty
    std::string role;  // e.g. "Mandatário"; may be empty
    std::string name;  // white space folded; empty only when the role is not
    std::optional<std::string> parent_id;  // set for the parties of a "dependentes" list

    bool operator==(const TreeParty&) const = default;
};

// One contact of a party. JSON: {"type":..,"value":..} and "label" only when present.
struct PartyContact {
    std::string type;   // "email", "address", "mobile", "website", "landline" or "other"
    std::string value;  // white space folded; never empty
    std::optional<std::string> label;

    bool operator==(const PartyContact&) const = default;
};
void to_json(nlohmann::ordered_json& j, const PartyContact& contact);

// What a detail page yields; an empty detail also stands for a detail page that failed.
struct PartyDetail {
    std::vector<PartyContact> contacts;
    std::optional<std::string> tax_id;  // ASCII digits
    std::optional<std::string> email;   // the last e-mail row, else the first mailto link

    bool operator==(const PartyDetail&) const = default;
};

// One party with its detail.
struct Party {
    std::string role;
    std::string name;
    std::optional<std::string> tax_id;
    std::string citius_interveniente_id;
    std::optional<std::string> parent_citius_interveniente_id;
    std::vector<PartyContact> contacts;
    std::optional<std::string> email;

    bool operator==(const Party&) const = default;
};

// Absolute page URLs: the client's origin, the path and the percent-encoded ID (and UNO).
std::string intervenientes_url(std::string_view origin, std::string_view process_id,
                               std::string_view section_id);
std::string party_detail_url(std::string_view origin, std::string_view party_id);

Result<std::vector<TreeParty>> fetch_intervenientes_tree(client::CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id);
Result<PartyDetail> fetch_party_detail(client::CitiusClient& client, std::string_view party_id);
// The e-mail addresses of the process's Mandatário parties, first-found form, no ASCII-case
// duplicates. A detail page that fails only drops that party's addresses.
Result<std::vector<std::string>> fetch_mandatario_emails(client::CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id);
// Every party with its detail; a detail page that fails gives that party an empty detail.
Result<std::vector<Party>> fetch_parties(client::CitiusClient& client, std::string_view process_id,
                                         std::string_view section_id);

// The parties of the page's "ul#interv" list in page order; none without that list.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view html);
// Appends the parties of one list (and of its nested lists) to `out`.
void walk_interv_list(html::Element list, const std::optional<std::string>& parent_id,
                      std::vector<TreeParty>& out);
// One party span: "<b>Role:</b> Name" or "Role: Name"; none without a usable id or text.
std::optional<TreeParty> parse_interv_span(html::Element span,
                                           const std::optional<std::string>& parent_id);
PartyDetail parse_party_detail(std::string_view html);

// "Mandatário" and its capitals, plural and unaccented forms.
bool is_mandatario_role(std::string_view role);
// At least 9 ASCII digits, the first of them "2".
bool looks_like_landline(std::string_view value);

}  // namespace citius::parties
