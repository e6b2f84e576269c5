#pragma once
// One command call on its way from page script to its handler, and the readers of its
// arguments. A call is answered exactly once, from any thread: resolve with a JSON value, or
// reject with a text that the page receives as a JSON string. A call whose every handle goes
// without an answer is rejected, so page script never waits forever.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "shell/access.h"
#include "shell/expected.h"

namespace shell {

using Json = nlohmann::ordered_json;

class AppHandle;
namespace detail {
struct Core;
struct Responder;
}  // namespace detail

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// "Command {command} not found"
std::string not_found_text(std::string_view command);
// "Command {command} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

// Converts a JSON value to T; the error is the JSON reader's description of the mismatch
// ("type must be boolean, but is string"), a null counting as a value of another type.
template <typename T>
Expected<T> from_json_value(const Json& value);

// The final answer to a call, as it goes back to the page.
struct Reply {
    bool ok = false;   // resolved (true) or rejected
    std::string json;  // the JSON text of the value, or of the rejection (a JSON string)
};
using ReplySink = std::function<void(Reply)>;

class CommandCall {
public:
    CommandCall() = default;
    CommandCall(CommandCall&&) noexcept = default;
    CommandCall& operator=(CommandCall&&) noexcept = default;
    CommandCall(const CommandCall&) = delete;
    CommandCall& operator=(const CommandCall&) = delete;
    ~CommandCall();

    // The name as sent ("citius_sync", "plugin:event|listen").
    const std::string& name() const;
    // The command without its plugin prefix ("listen" for "plugin:event|listen").
    std::string_view command() const;
    // The JSON arguments; null when the call carries a bytes payload.
    const Json& args() const;
    bool has_bytes() const;
    const std::string& bytes() const;

    const Caller& caller() const;
    const std::string& window_label() const { return caller().window; }
    const std::string& origin() const { return caller().url; }
    // For a granted plugin call: the scopes the authority gave it.
    const CallScopes& scopes() const;

    // The injected keys: the application handle and the managed state.
    AppHandle app() const;
    template <typename T>
    T& state() const;  // defined in shell/app.h

    // Reads the page key `key` as T. The error is the whole rejection text
    // ("invalid args `key` for command `cmd`: reason"). T: bool, integers, floating point,
    // std::string, Json, or any type nlohmann can convert.
    template <typename T>
    Expected<T> arg(std::string_view key) const {
        return arg_with<T>(key, [](const Json& v) { return from_json_value<T>(v); });
    }
    // The same with a reader of one's own: read(const Json&) -> Expected<T>, whose error is
    // the reason.
    template <typename T, typename F>
    Expected<T> arg_with(std::string_view key, F&& read) const {
        const Json* v = find_arg(key);
        if (v == nullptr) return Error{invalid_args_text(command(), key, missing_reason(key))};
        Expected<T> r = read(*v);
        if (!r) return Error{invalid_args_text(command(), key, r.error())};
        return r;
    }

    // Answer the call. Only the first answer counts; later ones are ignored.
    void resolve(const Json& value);
    void reject(std::string_view message);
    bool answered() const;

    // Whether this handle holds a call (false once moved from).
    explicit operator bool() const { return static_cast<bool>(r_); }

    // Used by the shell's road.
    CommandCall(std::shared_ptr<detail::Responder> responder);

private:
    const Json* find_arg(std::string_view key) const;  // null: absent (or bytes, or no object)
    std::string missing_reason(std::string_view key) const;

    std::shared_ptr<detail::Responder> r_;
};

// --- conversions ---------------------------------------------------------------------------

std::string json_type_name(const Json& v);

template <typename T>
Expected<T> from_json_value(const Json& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return Error{"type must be boolean, but is " + json_type_name(v)};
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer()) return Error{"type must be number, but is " + json_type_name(v)};
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return Error{"number " + v.dump() + " is out of range"};
            return static_cast<T>(u);
        }
        auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return Error{"number " + v.dump() + " is out of range"};
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return Error{"number " + v.dump() + " is out of range"};
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return Error{"number " + v.dump() + " is out of range"};
        }
        return static_cast<T>(s);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return Error{"type must be number, but is " + json_type_name(v)};
        return v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return Error{"type must be string, but is " + json_type_name(v)};
        return v.get<std::string>();
    } else {
        try {
            return v.get<T>();
        } catch (const nlohmann::json::exception& e) {
            std::string w = e.what();
            // Drop the library's "[json.exception.type_error.302] " tag: the rest is the text.
            if (auto p = w.find("] "); !w.empty() && w[0] == '[' && p != std::string::npos) w.erase(0, p + 2);
            return Error{w};
        }
    }
}

}  // namespace shell
