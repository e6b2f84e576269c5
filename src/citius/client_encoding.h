#pragma once
// Encodings of what the connector sends to the portal.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace citius::client {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// ID and UNO query values: every byte that is not an ASCII letter or digit becomes %XX.
std::string percent_encode_id(std::string_view value);

// application/x-www-form-urlencoded, in the given order: letters, digits and "*-._" unchanged,
// the blank as "+", every other byte %XX (upper-case hex).
std::string form_urlencode(const FormFields& fields);

}  // namespace citius::client
