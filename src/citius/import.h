#pragma once
// The import of active processes: every process of the Processos tree with the e-mail
// addresses of its Mandatário parties, reported as "citius-import" events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/error.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::import {

inline constexpr std::string_view kImportEventName = "citius-import";

struct ImportEvent {
    struct Started {};
    struct Process {
        std::string court_case_number;
        std::string label;
        std::vector<std::string> lawyer_emails;
    };
    struct Warning {
        std::optional<std::string> court_case_number;
        std::string message;
    };
    struct Error {
        std::optional<std::string> court_case_number;
        std::string message;
    };
    struct Done {
        std::uint32_t processes_emitted = 0;
    };

    std::variant<Started, Process, Warning, Error, Done> value;

    // {"type":"started"}, {"type":"process","courtCaseNumber":..,"label":..,"lawyerEmails":[..]}, ...
    nlohmann::ordered_json to_json() const;
    // Compact text of to_json(); invalid UTF-8 becomes U+FFFD.
    std::string to_json_text() const;
};

// Delivers one event to the page: the event name and its JSON payload. Returns nothing when
// delivered, or the shell's error text. In the product this wraps the application handle;
// tests pass a recording function.
using Emitter =
    std::function<std::optional<std::string>(std::string_view event, const nlohmann::ordered_json& payload)>;

// Sends one "citius-import" event. A delivery failure is a warning-level log record (GLib log
// domain "citius") and nothing else.
void emit(const Emitter& app, ImportEvent event);

// The whole run: started, the session check, the processes with their Mandatário e-mails, done.
// Sends every event itself; ends with the error that ended the run early, if any.
Result<void> run_import(const Emitter& app, client::CitiusClient& client);

}  // namespace citius::import
