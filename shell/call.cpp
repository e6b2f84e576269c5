/*
 * Implements the CommandCall handle over a shared Responder, along with the fixed error texts for
 * argument and lookup faults. Every accessor first checks for a responder, so a
 * default-constructed or moved-from handle reads as an empty call and its answers do nothing.
 * resolve and reject turn their input into JSON text and pass a Reply to the responder's answer.
 */
#include "shell/call.h"

#include "shell/core.h"

namespace shell {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string s = "command ";
    s.append(command).append(" missing required key ").append(key);
    return s;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string s = "command ";
    s.append(command).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return s;
}

std::string not_found_text(std::string_view command) {
    std::string s = "Command ";
    s.append(command).append(" not found");
    return s;
}

std::string not_allowed_text(std::string_view command) {
    std::string s = "Command ";
    s.append(command).append(" not allowed by ACL");
    return s;
}

std::string json_type_name(const Json& v) { return v.type_name(); }

namespace {
// Shared empty values that the accessors return by reference when the handle holds no responder,
// so callers never receive a dangling reference.
const Json kNull;
const std::string kEmpty;
const Caller kNoCaller;
const CallScopes kNoScopes;
}  // namespace

CommandCall::CommandCall(std::shared_ptr<detail::Responder> responder) : r_(std::move(responder)) {}

CommandCall::~CommandCall() = default;

const std::string& CommandCall::name() const { return r_ ? r_->name : kEmpty; }

// Strips through the first '|' only for names that start with "plugin:". For example,
// "plugin:event|listen" gives "listen", while "plugin:event" and "a|b" come back whole.
std::string_view CommandCall::command() const {
    std::string_view n = name();
    if (n.starts_with("plugin:")) {
        if (auto bar = n.find('|'); bar != std::string_view::npos) return n.substr(bar + 1);
    }
    return n;
}

const Json& CommandCall::args() const { return r_ ? r_->args : kNull; }
bool CommandCall::has_bytes() const { return r_ && r_->bytes.has_value(); }
const std::string& CommandCall::bytes() const { return has_bytes() ? *r_->bytes : kEmpty; }
const Caller& CommandCall::caller() const { return r_ ? r_->caller : kNoCaller; }
const CallScopes& CommandCall::scopes() const { return r_ ? r_->scopes : kNoScopes; }

AppHandle CommandCall::app() const { return r_ ? AppHandle(r_->core) : AppHandle(); }

// A bytes payload or non-object arguments count as absent, so arg_with rejects with
// missing_reason's text rather than with a type error.
const Json* CommandCall::find_arg(std::string_view key) const {
    if (!r_ || r_->bytes || !r_->args.is_object()) return nullptr;
    auto it = r_->args.find(key);
    return it == r_->args.end() ? nullptr : &*it;
}

std::string CommandCall::missing_reason(std::string_view key) const {
    if (has_bytes()) return bytes_payload_reason(command(), key);
    return missing_key_reason(command(), key);
}

// The value is serialized here, with invalid UTF-8 in strings replaced instead of thrown on, so
// the responder only receives finished text.
void CommandCall::resolve(const Json& value) {
    if (!r_) return;
    r_->answer(Reply{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

// The message becomes a JSON string literal: reject with bad sends the text "bad" in quotes, with
// ok false.
void CommandCall::reject(std::string_view message) {
    if (!r_) return;
    r_->answer(Reply{false, Json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

bool CommandCall::answered() const { return r_ && r_->done.load(); }

}  // namespace shell
