#pragma once
// The one error type of the connector: a machine-readable code and an English message.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/expected.h"

namespace citius::error {

enum class CitiusErrorCode : std::uint8_t {
    NotConfigured = 0,
    CaptchaRequired = 1,
    InvalidCredentials = 2,
    Network = 3,
    UnexpectedResponse = 4,
};

// "not_configured", "captcha_required", ...
std::string_view json_text(CitiusErrorCode code);
// Debugging form: the variant name, e.g. "NotConfigured".
std::string fmt(CitiusErrorCode code);

struct CitiusError {
    CitiusErrorCode code;
    std::string message;

    // Error with a fixed message.
    static CitiusError create(CitiusErrorCode code, std::string_view message);

    // Debugging form: CitiusError { code: Network, message: "..." }
    std::string fmt() const;
};

// The message quoted as the debugging form writes it.
std::string debug_quote(std::string_view text);

void to_json(nlohmann::ordered_json& j, CitiusErrorCode code);
void to_json(nlohmann::json& j, CitiusErrorCode code);

}  // namespace citius::error

namespace citius {
using error::CitiusError;
using error::CitiusErrorCode;

// Result of a fallible connector operation: a value or a CitiusError.
template <typename T>
using Result = shell::Outcome<T, CitiusError>;

// An error whose message is assembled: fail(Network, "network error: " + e).
inline CitiusError fail(CitiusErrorCode code, std::string message) {
    return CitiusError{code, std::move(message)};
}

}  // namespace citius
