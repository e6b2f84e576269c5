#pragma once
// A value or an error: failures are values throughout the program. One template serves the
// shell (an error text), the JSON record reader and the connector (their own error records).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace shell {

// A value of type T, or an error of type E.
template <typename T, typename E>
class [[nodiscard]] Outcome {
public:
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
                 !std::is_base_of_v<Outcome, std::remove_cvref_t<U>>)
    Outcome(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}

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

    // Only when !has_value().
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Outcome<void, E> {
public:
    Outcome() = default;
    Outcome(E error) : e_(std::move(error)) {}

    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }

    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

struct Error {
    std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

// The shell's own results, whose error is a text.
template <typename T>
class [[nodiscard]] Expected : public Outcome<T, Error> {
public:
    using Outcome<T, Error>::Outcome;
    // The error text; only when !has_value().
    const std::string& error() const { return Outcome<T, Error>::error().message; }
};

}  // namespace shell
