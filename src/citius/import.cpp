/*
 * Runs the import as a fixed sequence of events sent through an Emitter: started, then either an
 * error and done with zero, or one process event per listed process followed by done with the
 * count sent. Each event becomes JSON by visiting its variant with ToJson. Per-process problems
 * are sent as warnings and the run goes on; only a failed session check or process listing ends it
 * early, returning that error.
 */
#include "citius/import.h"

#include <glib.h>

#include <utility>

#include "citius/client.h"
#include "citius/parties.h"
#include "citius/processos.h"

namespace citius::import {

namespace {

using Json = nlohmann::ordered_json;

// std::visit needs one overload for each of the five alternatives.
struct ToJson {
    Json operator()(const ImportEvent::Started&) const { return Json{{"type", "started"}}; }
    Json operator()(const ImportEvent::Process& e) const {
        return Json{{"type", "process"},
                    {"courtCaseNumber", e.court_case_number},
                    {"label", e.label},
                    {"lawyerEmails", e.lawyer_emails}};
    }
    Json operator()(const ImportEvent::Warning& e) const { return with_message("warning", e.court_case_number, e.message); }
    Json operator()(const ImportEvent::Error& e) const { return with_message("error", e.court_case_number, e.message); }
    Json operator()(const ImportEvent::Done& e) const {
        return Json{{"type", "done"}, {"processesEmitted", e.processes_emitted}};
    }

    // With no number, courtCaseNumber is left out rather than written as null.
    static Json with_message(const char* type, const std::optional<std::string>& number,
                             const std::string& message) {
        Json j = Json::object();
        j["type"] = type;
        if (number) j["courtCaseNumber"] = *number;
        j["message"] = message;
        return j;
    }
};

// Error and done with 0: how a run ends when the session or the list fails.
Result<void> end_early(const Emitter& app, CitiusError e) {
    emit(app, ImportEvent{ImportEvent::Error{std::nullopt, e.message}});
    emit(app, ImportEvent{ImportEvent::Done{0}});
    return e;
}

}  // namespace

Json ImportEvent::to_json() const { return std::visit(ToJson{}, value); }

std::string ImportEvent::to_json_text() const {
    // -1 gives compact text; the replace handler swaps invalid UTF-8 for U+FFFD instead of
    // throwing.
    return to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit(const Emitter& app, ImportEvent event) {
    std::optional<std::string> failure =
        app ? app(kImportEventName, event.to_json()) : std::optional<std::string>("no event emitter");
    if (failure) {
        g_log("citius", G_LOG_LEVEL_WARNING, "failed to emit citius-import event: %s", failure->c_str());
    }
}

Result<void> run_import(const Emitter& app, client::CitiusClient& client) {
    emit(app, ImportEvent{ImportEvent::Started{}});

    // The session is checked before listing, so a failed login ends the run without any listing
    // request.
    if (auto session = client.ensure_session(); !session) return end_early(app, std::move(session).error());
    auto processes = processos::list_active_processes(client);
    if (!processes) return end_early(app, std::move(processes).error());

    std::uint32_t emitted = 0;
    for (processos::ProcessRef& process : *processes) {
        std::string number = processos::court_case_number_from_label(process.label);
        // Skipped processes get a warning without courtCaseNumber and are not counted in done.
        if (number.empty()) {
            emit(app, ImportEvent{ImportEvent::Warning{
                          std::nullopt, "skipping process with empty number: " + process.label}});
            continue;
        }
        std::vector<std::string> emails;
        if (auto found = parties::fetch_mandatario_emails(client, process.id, process.uno)) {
            emails = std::move(*found);
        } else {
            // A failed e-mail fetch still sends the process below, with an empty e-mail list.
            emit(app, ImportEvent{ImportEvent::Warning{
                          number, "failed to fetch Mandatário emails for " + number + ": " + found.error().message}});
        }
        // number and label are moved out; process is not read again after this.
        emit(app, ImportEvent{ImportEvent::Process{std::move(number), std::move(process.label), std::move(emails)}});
        ++emitted;
    }
    emit(app, ImportEvent{ImportEvent::Done{emitted}});
    return {};
}

}  // namespace citius::import
