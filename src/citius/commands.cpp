/*
 * Command bodies behind the connector's settings page. They read and write the stored credentials
 * and the fetch-unread preference through secrets, and turn outcomes into JSON replies. Commands
 * that change credentials store them first and only then take the client's async mutex to reset
 * its session. The connection test holds the mutex for the check itself, and the status and
 * preference commands never touch the client.
 */
#include "citius/commands.h"

#include "citius/secrets.h"

namespace citius::commands {

// A success carries neither code nor message, so its JSON holds "ok" alone; a failure copies both
// from the error.
CitiusTestResult CitiusTestResult::from(const Result<void>& outcome) {
    if (outcome) return CitiusTestResult{.ok = true, .code = std::nullopt, .message = std::nullopt};
    return CitiusTestResult{.ok = false, .code = outcome.error().code, .message = outcome.error().message};
}

void to_json(nlohmann::ordered_json& j, const CitiusStatus& status) {
    j = nlohmann::ordered_json::object();
    j["configured"] = status.configured;
    // An absent username is written as an explicit null rather than left out, unlike the optional
    // fields of CitiusTestResult.
    j["username"] = status.username ? nlohmann::ordered_json(*status.username) : nlohmann::ordered_json(nullptr);
    j["fetchUnread"] = status.fetchUnread;
}

void to_json(nlohmann::ordered_json& j, const CitiusTestResult& result) {
    j = nlohmann::ordered_json::object();
    j["ok"] = result.ok;
    if (result.code) j["code"] = *result.code;
    if (result.message) j["message"] = *result.message;
}

Result<CitiusStatus> citius_get_status() {
    // Preferences are loaded first: if they fail, the credentials are never read.
    auto preferences = secrets::load_preferences();
    if (!preferences) return std::move(preferences).error();
    auto credentials = secrets::load();
    if (!credentials) return std::move(credentials).error();
    CitiusStatus status;
    status.fetchUnread = preferences->fetchUnread;
    // The loaded value is itself optional: nothing stored leaves configured false and username
    // absent. Only the username is copied out.
    if (const auto& stored = *credentials) {
        status.configured = true;
        status.username = stored->username;
    }
    return status;
}

shell::Task<Result<void>> citius_save_credentials(CitiusState& state, std::string username, std::string password) {
    // Stored first, outside the lock: a change made while a portal run holds the client takes
    // effect at once, and the session is reset when that run lets go.
    auto saved = secrets::save(secrets::CitiusCredentials{std::move(username), std::move(password)});
    // A failed store returns before the lock is taken, so the client's session is left as it was.
    if (!saved) co_return std::move(saved).error();
    auto client = co_await state.client.lock();
    client->reset();
    co_return Result<void>{};
}

shell::Task<Result<void>> citius_clear_credentials(CitiusState& state) {
    auto cleared = secrets::clear();
    if (!cleared) co_return std::move(cleared).error();
    auto client = co_await state.client.lock();
    client->reset();
    co_return Result<void>{};
}

Result<void> citius_save_preferences(bool fetch_unread) {
    return secrets::save_preferences(secrets::CitiusPreferences{fetch_unread});
}

shell::Task<CitiusTestResult> citius_test_connection(CitiusState& state) {
    // Declared outside the block so that it outlives the lock guard, which is destroyed at the
    // closing brace.
    Result<void> outcome;
    {
        auto client = co_await state.client.lock();
        outcome = client->test_connection();
    }  // released before the reply is written
    co_return CitiusTestResult::from(outcome);
}

}  // namespace citius::commands
