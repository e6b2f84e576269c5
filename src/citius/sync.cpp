/*
 * Turns sync events into JSON objects tagged by "type" and passes them to the emitter, reads the
 * page's sync options through shell record readers, and builds the unread index. index_unread
 * groups unread notification rows by trimmed process number. unread_refs_for_case then gathers the
 * references of every group whose number matches a case's number, either whole or by the part
 * before a hyphen. A failed delivery is only logged, so producing events never stops a run.
 */
#include "citius/sync.h"

#include <glib.h>

#include "citius/html_text.h"

namespace citius::sync {

using nlohmann::ordered_json;

// Built once, on first call, as a function-local static. The field names are the keys the page
// sends, so renaming a member here changes what the page must send.
const shell::json::Record<SyncCaseOptions>& sync_case_options_record() {
    static const auto r = shell::json::Record<SyncCaseOptions>("SyncCaseOptions")
                              .field("caseId", &SyncCaseOptions::caseId)
                              .field("courtCaseNumber", &SyncCaseOptions::courtCaseNumber)
                              .field("knownReferences", &SyncCaseOptions::knownReferences);
    return r;
}

// Each element of "cases" is read with the case record above; neither field is given a default
// argument here.
const shell::json::Record<SyncOptions>& sync_options_record() {
    static const auto r = shell::json::Record<SyncOptions>("SyncOptions")
                              .field("fetchUnread", &SyncOptions::fetchUnread)
                              .field("cases", &SyncOptions::cases, sync_case_options_record());
    return r;
}

namespace {

// An empty optional leaves the key out instead of writing null, so the page tells "unknown" apart
// only by the key being missing.
void put(ordered_json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

// "type" is always the first key, because ordered_json keeps insertion order and every visitor
// below adds its fields after this call.
ordered_json tagged(const char* tag) {
    ordered_json j = ordered_json::object();
    j["type"] = tag;
    return j;
}

// One call operator per SyncEvent alternative. std::visit needs an overload for all thirteen, so
// adding an event kind without one here fails to compile.
struct ToJson {
    ordered_json operator()(const SyncEvent::Started&) const { return tagged("started"); }
    ordered_json operator()(const SyncEvent::UnreadNotifications& e) const {
        auto j = tagged("unreadNotifications");
        // Set before the loop, so zero rows still give "notifications":[] and never a missing key.
        j["notifications"] = ordered_json::array();
        for (const auto& row : e.notifications) {
            ordered_json r;
            notifications::to_json(r, row);
            j["notifications"].push_back(std::move(r));
        }
        return j;
    }
    ordered_json operator()(const SyncEvent::CaseStarted& e) const {
        auto j = tagged("caseStarted");
        j["caseId"] = e.caseId;
        j["courtCaseNumber"] = e.courtCaseNumber;
        return j;
    }
    ordered_json operator()(const SyncEvent::CaseSkipped& e) const {
        auto j = tagged("caseSkipped");
        j["caseId"] = e.caseId;
        j["reason"] = e.reason;
        return j;
    }
    ordered_json operator()(const SyncEvent::CaseMovementsPlanned& e) const {
        auto j = tagged("caseMovementsPlanned");
        j["caseId"] = e.caseId;
        j["total"] = e.total;
        return j;
    }
    ordered_json operator()(const SyncEvent::CaseHeader& e) const {
        auto j = tagged("caseHeader");
        j["caseId"] = e.caseId;
        put(j, "court", e.court);
        put(j, "courtSection", e.courtSection);
        put(j, "species", e.species);
        put(j, "actionValue", e.actionValue);
        put(j, "filedAt", e.filedAt);
        return j;
    }
    ordered_json operator()(const SyncEvent::Party& e) const {
        auto j = tagged("party");
        j["caseId"] = e.caseId;
        j["role"] = e.role;
        j["name"] = e.name;
        put(j, "taxId", e.taxId);
        // citiusIntervenienteId is always written and the parent id only when present; contacts,
        // like notifications, is always an array, even when empty.
        j["citiusIntervenienteId"] = e.citiusIntervenienteId;
        put(j, "parentCitiusIntervenienteId", e.parentCitiusIntervenienteId);
        j["contacts"] = ordered_json::array();
        for (const auto& c : e.contacts) {
            ordered_json cj;
            parties::to_json(cj, c);
            j["contacts"].push_back(std::move(cj));
        }
        put(j, "email", e.email);
        return j;
    }
    ordered_json operator()(const SyncEvent::Movement& e) const {
        auto j = tagged("movement");
        j["caseId"] = e.caseId;
        j["reference"] = e.reference;
        put(j, "occurredAt", e.occurredAt);
        j["name"] = e.name;
        put(j, "destination", e.destination);
        put(j, "quality", e.quality);
        put(j, "partyName", e.partyName);
        // Both flags are always present, false included, so the page never has to supply a
        // default.
        j["isUnread"] = e.isUnread;
        j["willFetchAttachments"] = e.willFetchAttachments;
        return j;
    }
    ordered_json operator()(const SyncEvent::Attachment& e) const {
        auto j = tagged("attachment");
        j["caseId"] = e.caseId;
        j["reference"] = e.reference;
        j["ordinal"] = e.ordinal;
        j["name"] = e.name;
        j["path"] = e.path;
        return j;
    }
    ordered_json operator()(const SyncEvent::Warning& e) const {
        auto j = tagged("warning");
        // Run-wide warnings and errors have no case, and then the caseId key is left out.
        put(j, "caseId", e.caseId);
        j["message"] = e.message;
        return j;
    }
    ordered_json operator()(const SyncEvent::Error& e) const {
        auto j = tagged("error");
        put(j, "caseId", e.caseId);
        j["message"] = e.message;
        return j;
    }
    ordered_json operator()(const SyncEvent::CaseFinished& e) const {
        auto j = tagged("caseFinished");
        j["caseId"] = e.caseId;
        return j;
    }
    ordered_json operator()(const SyncEvent::Done& e) const {
        auto j = tagged("done");
        j["casesProcessed"] = e.casesProcessed;
        j["movementsEmitted"] = e.movementsEmitted;
        j["attachmentsEmitted"] = e.attachmentsEmitted;
        return j;
    }
};

}  // namespace

// Picks the matching ToJson overload for whichever alternative `value` holds.
ordered_json SyncEvent::to_json() const { return std::visit(ToJson{}, value); }

std::string SyncEvent::to_json_text() const {
    // The replace handler turns bad bytes into U+FFFD, so scraped text that is not UTF-8 never
    // throws here, unlike the strict dump used for stored records.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The emitter gets the JSON object, not text. A returned error text is logged once under the
// "citius" domain; the event is not retried.
void emit(const Emitter& app, SyncEvent event) {
    if (auto failure = app(kSyncEventName, event.to_json())) {
        g_log("citius", G_LOG_LEVEL_WARNING, "failed to emit citius-sync event: %s", failure->c_str());
    }
}

// Rows with a blank process number after trimming, or an empty reference, are skipped, which keeps
// the UnreadEntry rules. Numbers are compared exactly and case-sensitively, so the search is
// linear and groups stay in first-seen order. Example: (" 12/20 ","A1"), ("12/20","A2"), ("","A3")
// give one entry "12/20" with {A1,A2}. References are not trimmed.
UnreadIndex index_unread(const std::vector<notifications::NotificationRow>& rows) {
    UnreadIndex index;
    for (const auto& row : rows) {
        const std::string_view number = html::trim(row.processo);
        if (number.empty() || row.referencia.empty()) continue;
        auto it = std::find_if(index.begin(), index.end(), [&](const UnreadEntry& e) { return e.number == number; });
        if (it == index.end()) {
            index.push_back(UnreadEntry{std::string(number), {row.referencia}});
        } else {
            it->references.insert(row.referencia);
        }
    }
    return index;
}

namespace {

// The part before the first hyphen-minus, trimmed; none when there is no hyphen-minus.
std::optional<std::string_view> before_hyphen(std::string_view number) {
    // Only the first '-' counts: "12/20-A-1" gives "12/20", and "-x" gives an empty view, not
    // none.
    const auto dash = number.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return html::trim(number.substr(0, dash));
}

}  // namespace

// Both sides are trimmed, and matching ignores ASCII case. A case "12/20" takes entries "12/20"
// and "12/20-A". A case "12/20-A" takes "12/20-A" and "12/20". "12/20-A" and "12/20-B" never match
// each other, as neither whole number equals the other's base. The references of every matching
// entry are merged into one set.
RefSet unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number) {
    const std::string_view wanted = html::trim(court_case_number);
    const auto wanted_base = before_hyphen(wanted);
    RefSet result;
    for (const auto& entry : index) {
        const auto entry_base = before_hyphen(entry.number);
        const bool matches = html::ascii_iequals(entry.number, wanted) ||
                             (entry_base && html::ascii_iequals(*entry_base, wanted)) ||
                             (wanted_base && html::ascii_iequals(*wanted_base, entry.number));
        if (matches) result.insert(entry.references.begin(), entry.references.end());
    }
    return result;
}

}  // namespace citius::sync
