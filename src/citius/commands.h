#pragma once
// The light commands the page calls to manage the connector's settings and test the connection,
// their reply records, and the managed state that holds the one portal client.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "citius/client.h"
#include "citius/error.h"
#include "shell/async_mutex.h"
#include "shell/runtime.h"

namespace citius::commands {

// Reply of citius_get_status. The password is never part of it.
struct CitiusStatus {
    bool configured = false;
    std::optional<std::string> username;  // written as null when absent
    bool fetchUnread = false;
};

// Reply of citius_test_connection: code and message only when ok is false.
struct CitiusTestResult {
    bool ok = false;
    std::optional<CitiusErrorCode> code;
    std::optional<std::string> message;

    static CitiusTestResult from(const Result<void>& outcome);
};

// Keys in declaration order; absent optionals are left out, except username (null).
void to_json(nlohmann::ordered_json& j, const CitiusStatus& status);
void to_json(nlohmann::ordered_json& j, const CitiusTestResult& result);

// The managed state: one asynchronous mutex around the process's one portal client. Every
// command that talks to the portal or resets the session holds it; waiters queue in order.
struct CitiusState {
    explicit CitiusState(client::CitiusClient c) : client(std::move(c)) {}
    shell::AsyncMutex<client::CitiusClient> client;
};

// The five light command bodies. The router reads their arguments; a failure's message is the
// call's rejection. None of them sends events.

// Reads the preference, then the credentials; takes no lock.
Result<CitiusStatus> citius_get_status();
// Stores the credentials as sent (outside the lock), then resets the client under the lock.
shell::Task<Result<void>> citius_save_credentials(CitiusState& state, std::string username, std::string password);
// Clears the credentials (outside the lock), then resets the client under the lock.
shell::Task<Result<void>> citius_clear_credentials(CitiusState& state);
// Stores the preference; takes no lock.
Result<void> citius_save_preferences(bool fetch_unread);
// Holds the client for the whole check; a failed check is reported in the reply, never rejected.
shell::Task<CitiusTestResult> citius_test_connection(CitiusState& state);

}  // namespace citius::commands
