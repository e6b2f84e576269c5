#pragma once
// Synchronisation of chosen cases: the options the page sends, the "citius-sync" events, the
// unread index, one case, and the whole run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/error.h"
#include "citius/import.h"
#include "citius/notifications.h"
#include "citius/parties.h"
#include "shell/json_record.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::sync {

inline constexpr std::string_view kSyncEventName = "citius-sync";

// Delivers one event (name and JSON payload); the shell's error text on failure.
using Emitter = import::Emitter;

struct SyncCaseOptions {
    std::string caseId;
    std::string courtCaseNumber;
    std::vector<std::string> knownReferences;
};

struct SyncOptions {
    bool fetchUnread = false;
    std::vector<SyncCaseOptions> cases;
};

// Readers for the `options` argument, from the parsed arguments of the call (keys examined in
// ascending byte order) or from text.
const shell::json::Record<SyncCaseOptions>& sync_case_options_record();
const shell::json::Record<SyncOptions>& sync_options_record();

struct SyncEvent {
    struct Started {};
    struct UnreadNotifications {
        std::vector<notifications::NotificationRow> notifications;
    };
    struct CaseStarted {
        std::string caseId, courtCaseNumber;
    };
    struct CaseSkipped {
        std::string caseId, reason;
    };
    struct CaseMovementsPlanned {
        std::string caseId;
        std::uint32_t total = 0;
    };
    struct CaseHeader {
        std::string caseId;
        std::optional<std::string> court, courtSection, species, actionValue, filedAt;
    };
    struct Party {
        std::string caseId, role, name;
        std::optional<std::string> taxId;
        std::string citiusIntervenienteId;
        std::optional<std::string> parentCitiusIntervenienteId;
        std::vector<parties::PartyContact> contacts;
        std::optional<std::string> email;
    };
    struct Movement {
        std::string caseId, reference;
        std::optional<std::string> occurredAt;
        std::string name;
        std::optional<std::string> destination, quality, partyName;
        bool isUnread = false;
        bool willFetchAttachments = false;
    };
    struct Attachment {
        std::string caseId, reference;
        std::uint32_t ordinal = 0;
        std::string name, path;
    };
    struct Warning {
        std::optional<std::string> caseId;
        std::string message;
    };
    struct Error {
        std::optional<std::string> caseId;
        std::string message;
    };
    struct CaseFinished {
        std::string caseId;
    };
    struct Done {
        std::uint32_t casesProcessed = 0, movementsEmitted = 0, attachmentsEmitted = 0;
    };

    std::variant<Started, UnreadNotifications, CaseStarted, CaseSkipped, CaseMovementsPlanned, CaseHeader, Party,
                 Movement, Attachment, Warning, Error, CaseFinished, Done>
        value;

    // {"type": tag, fields in declaration order}; absent optionals left out.
    nlohmann::ordered_json to_json() const;
    // Compact text of to_json(); invalid UTF-8 becomes U+FFFD.
    std::string to_json_text() const;
};

// Sends one "citius-sync" event; a delivery failure is a warning-level log record and nothing else.
void emit(const Emitter& app, SyncEvent event);

using RefSet = std::unordered_set<std::string>;

struct UnreadEntry {
    std::string number;  // trimmed processo, never empty
    RefSet references;   // never empty
};
using UnreadIndex = std::vector<UnreadEntry>;

UnreadIndex index_unread(const std::vector<notifications::NotificationRow>& rows);
RefSet unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number);

struct Counters {
    std::uint32_t movementsEmitted = 0;
    std::uint32_t attachmentsEmitted = 0;
};

// true: synchronised; false: skipped (caseSkipped sent); error: failed.
Result<bool> sync_one_case(const Emitter& app, client::CitiusClient& client, const SyncCaseOptions& c,
                           const UnreadIndex& index, const std::filesystem::path& dir, bool fetch_unread,
                           Counters& counters);

// The documents folder "citius" of the given cache folder (shell::kDocumentsFolder), created with
// its parents; it may be a link to a folder.
Result<std::filesystem::path> citius_attachments_dir(const Result<std::filesystem::path>& cache_dir);

// The whole run. `cache_dir` is the application's cache folder as the shell's path service
// gave it (or its error).
Result<void> run_sync(const Emitter& app, client::CitiusClient& client, const SyncOptions& options,
                      const Result<std::filesystem::path>& cache_dir);

}  // namespace citius::sync
