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

// Result of a fallible connector operation: a value or a CitiusError (g++ 12 in C++20 mode has
// no std::expected, and the fuzz build uses clang 14, so this is a small one of our own).
template <typename T>
class [[nodiscard]] Result {
public:
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, CitiusError> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(CitiusError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    CitiusError& error() & { return std::get<1>(v_); }
    const CitiusError& error() const& { return std::get<1>(v_); }
    CitiusError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CitiusError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CitiusError error) : e_(std::move(error)) {}

    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }

    CitiusError& error() & { return *e_; }
    const CitiusError& error() const& { return *e_; }
    CitiusError&& error() && { return std::move(*e_); }

private:
    std::optional<CitiusError> e_;
};

// An error whose message is assembled: fail(Network, "network error: " + e).
inline CitiusError fail(CitiusErrorCode code, std::string message) {
    return CitiusError{code, std::move(message)};
}

}  // namespace citius
