// One case, the attachments folder and the whole run.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "citius/client.h"
#include "citius/detail.h"
#include "citius/historico.h"
#include "citius/html_text.h"
#include "citius/processos.h"
#include "citius/sync.h"
#include "shell/paths.h"

namespace citius::sync {

namespace {

// Decodes the native path bytes lossily, so a file name that is not UTF-8 still yields text for
// the event, though that text may not name the file byte for byte.
std::string path_text(const std::filesystem::path& p) { return html::decode_utf8_lossy(p.native()); }

}  // namespace

// The steps run in this order: search, header, parties, history walk, then each movement with its
// attachments. Only a failed search or history walk ends the case with an error; header, party and
// download failures become warnings. false is returned only when the search finds nothing or the
// header reports a skip reason. Counters keep adding across calls.
Result<bool> sync_one_case(const Emitter& app, client::CitiusClient& client, const SyncCaseOptions& c,
                           const UnreadIndex& index, const std::filesystem::path& dir, bool fetch_unread,
                           Counters& counters) {
    auto found = processos::search_by_process_number(client, c.courtCaseNumber);
    if (!found) return std::move(found).error();
    // The search itself worked but matched no process; this is a skip, not an error.
    if (!found->has_value()) {
        emit(app, {SyncEvent::CaseSkipped{c.caseId, "process not found in CITIUS Processos search"}});
        return false;
    }
    const processos::ProcessRef process = std::move(**found);

    // Three outcomes: an error gives a warning and the case goes on; a skip reason ends the case
    // before any party is fetched; a header is emitted.
    auto header = detail::fetch_case_header(client, process.id, process.uno);
    if (!header) {
        emit(app, {SyncEvent::Warning{c.caseId, "failed to fetch case header: " + header.error().message}});
    } else if (auto* skip = std::get_if<detail::SkipReason>(&*header)) {
        emit(app, {SyncEvent::CaseSkipped{c.caseId, skip->reason}});
        return false;
    } else {
        const auto& h = std::get<detail::CaseHeader>(*header);
        emit(app, {SyncEvent::CaseHeader{c.caseId, h.court, h.court_section, h.species, h.action_value, h.filed_at}});
    }

    auto parties = parties::fetch_parties(client, process.id, process.uno);
    if (!parties) {
        emit(app, {SyncEvent::Warning{c.caseId, "failed to fetch parties: " + parties.error().message}});
    } else {
        for (auto& p : *parties) {
            emit(app, {SyncEvent::Party{c.caseId, std::move(p.role), std::move(p.name), std::move(p.tax_id),
                                        std::move(p.citius_interveniente_id),
                                        std::move(p.parent_citius_interveniente_id), std::move(p.contacts),
                                        std::move(p.email)}});
        }
    }

    const RefSet known(c.knownReferences.begin(), c.knownReferences.end());
    // Rows whose reference is in this set are marked unread below.
    const RefSet unread = unread_refs_for_case(index, c.courtCaseNumber);

    auto rows = historico::walk_historico(client, process.id, process.uno, known);
    if (!rows) return std::move(rows).error();
    // Rows are emitted in the reverse of the order walk_historico returns them, and the planned
    // total is their count.
    std::reverse(rows->begin(), rows->end());
    emit(app, {SyncEvent::CaseMovementsPlanned{c.caseId, static_cast<std::uint32_t>(rows->size())}});

    for (const auto& row : *rows) {
        const bool is_unread = unread.contains(row.reference);
        // Attachments are fetched only when the row has a Doc link. An unread row is fetched only
        // when fetch_unread is set. For example, with a link, unread and fetch_unread false, the
        // movement is sent with willFetchAttachments false and nothing is downloaded.
        const bool will_fetch = row.doc_w.has_value() && (!is_unread || fetch_unread);
        emit(app, {SyncEvent::Movement{c.caseId, row.reference, row.occurred_at, row.name, row.destination,
                                       row.quality, row.party_name, is_unread, will_fetch}});
        // Counted whether or not its attachments are fetched.
        ++counters.movementsEmitted;
        if (!will_fetch) continue;

        auto saved = historico::download_attachments(client, *row.doc_w, row.reference, dir);
        if (!saved) {
            emit(app, {SyncEvent::Warning{c.caseId, "failed to download attachments for " + row.reference + ": " +
                                                        saved.error().message}});
        } else if (saved->empty()) {
            emit(app, {SyncEvent::Warning{c.caseId, "movement " + row.reference +
                                                        " has a Doc link but attachments were not downloadable"}});
        } else {
            for (const auto& a : *saved) {
                emit(app, {SyncEvent::Attachment{c.caseId, row.reference, a.ordinal, a.name, path_text(a.path)}});
                ++counters.attachmentsEmitted;
            }
        }
    }
    return true;
}

// The error_code overload keeps the call from throwing. A folder that already exists is not an
// error, but a plain file at that path is.
Result<std::filesystem::path> citius_attachments_dir(const Result<std::filesystem::path>& cache_dir) {
    if (!cache_dir) {
        return fail(CitiusErrorCode::UnexpectedResponse, "failed to resolve app cache dir: " + cache_dir.error().message);
    }
    std::filesystem::path dir = *cache_dir / shell::kDocumentsFolder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(CitiusErrorCode::UnexpectedResponse, "failed to create citius attachments dir: " + ec.message());
    }
    return dir;
}

// Started always goes first. If the attachments folder fails, the run returns with no Done event.
// If the session fails, Error and Done are sent first. A failed unread fetch is only a warning;
// the index is then empty and no movement counts as unread. Each case gets CaseStarted, then
// either CaseFinished, Error, or the CaseSkipped sent inside sync_one_case. The run returns
// success even when every case failed.
Result<void> run_sync(const Emitter& app, client::CitiusClient& client, const SyncOptions& options,
                      const Result<std::filesystem::path>& cache_dir) {
    emit(app, {SyncEvent::Started{}});

    auto dir = citius_attachments_dir(cache_dir);
    if (!dir) return std::move(dir).error();

    if (auto session = client.ensure_session(); !session) {
        emit(app, {SyncEvent::Error{std::nullopt, session.error().message}});
        emit(app, {SyncEvent::Done{}});
        return std::move(session).error();
    }

    std::vector<notifications::NotificationRow> rows;
    if (auto unread = notifications::fetch_unread_notifications(client); unread) {
        rows = std::move(*unread);
        emit(app, {SyncEvent::UnreadNotifications{rows}});
    } else {
        emit(app, {SyncEvent::Warning{std::nullopt, "failed to fetch unread notifications: " + unread.error().message}});
    }
    const UnreadIndex index = index_unread(rows);

    // casesProcessed counts only cases that returned true; skipped and failed cases are not
    // counted.
    SyncEvent::Done done;
    Counters counters;
    for (const auto& c : options.cases) {
        emit(app, {SyncEvent::CaseStarted{c.caseId, c.courtCaseNumber}});
        auto outcome = sync_one_case(app, client, c, index, *dir, options.fetchUnread, counters);
        if (!outcome) {
            emit(app, {SyncEvent::Error{c.caseId, outcome.error().message}});
        } else if (*outcome) {
            ++done.casesProcessed;
            emit(app, {SyncEvent::CaseFinished{c.caseId}});
        }
    }
    done.movementsEmitted = counters.movementsEmitted;
    done.attachmentsEmitted = counters.attachmentsEmitted;
    emit(app, {done});
    return {};
}

}  // namespace citius::sync
