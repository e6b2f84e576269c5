#include "citius/commands.h"

namespace citius::commands {

CitiusTestResult CitiusTestResult::from(const Result<void>& outcome) {
    if (outcome) return CitiusTestResult{.ok = true, .code = std::nullopt, .message = std::nullopt};
    return CitiusTestResult{.ok = false, .code = outcome.error().code, .message = outcome.error().message};
}

void to_json(nlohmann::ordered_json& j, const CitiusStatus& status) {
    j = nlohmann::ordered_json::object();
    j["configured"] = status.configured;
    j["username"] = status.username ? nlohmann::ordered_json(*status.username) : nlohmann::ordered_json(nullptr);
    j["fetchUnread"] = status.fetchUnread;
}

void to_json(nlohmann::ordered_json& j, const CitiusTestResult& result) {
    j = nlohmann::ordered_json::object();
    j["ok"] = result.ok;
    if (result.code) j["code"] = *result.code;
    if (result.message) j["message"] = *result.message;
}

}  // namespace citius::commands
