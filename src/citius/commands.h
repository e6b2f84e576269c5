#pragma once
// The light commands the page calls to manage the connector's settings and test the connection,
// their reply records, and the managed state that holds the one portal client.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "citius/error.h"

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

}  // namespace citius::commands
