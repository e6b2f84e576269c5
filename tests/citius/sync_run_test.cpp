// The run and the cases against the fake portal: the exact event sequences.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "citius/secrets.h"
#include "citius/sync.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "fake_portal/processos_pages.h"

namespace {

namespace fs = std::filesystem;
namespace cases = fake_portal::case_pages;
namespace procs = fake_portal::processos_pages;
using citius::sync::SyncCaseOptions;
using citius::sync::SyncOptions;
using fake_portal::Response;
using nlohmann::ordered_json;

// Runs citius::sync::run_sync directly against a fake portal, records each emitted event as
// compact JSON, and compares the sequences either to the letter or by their type tags. The SyncRun
// fixture's arrange() stores credentials, makes a temporary cache folder and serves one case with
// a header fixture, one party, a two-row history and a two-document popup. The processos site is
// served only inside run() or the CaseOutcomes loop, so a test may edit site_ before that point.
// CaseOutcomes calls clean() and arrange() again for every table row, so each row starts from the
// same portal. kService carries the process id so the key store entry belongs to this process.
const std::string kService = "pt.orvanta.test.sync-" + std::to_string(getpid());

// Reads the whole named file from the case folder under ORV_FIXTURES, in binary.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(ORV_FIXTURES) / "case" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records what the run sends, as compact JSON texts.
struct Recorder {
    // Guards events, so pushes stay whole if the emitter is called from more than one thread.
    std::mutex mu;
    std::vector<std::string> events;
    citius::sync::Emitter emitter() {
        // Checks that every event arrives under citius-sync. Returning nullopt is the emitter's
        // no-error answer; the broken emitter in sync_test returns a text instead.
        return [this](std::string_view name, const ordered_json& payload) -> std::optional<std::string> {
            EXPECT_EQ(name, "citius-sync");
            std::lock_guard lock(mu);
            events.push_back(payload.dump());
            return std::nullopt;
        };
    }
    // Parses each stored text back and keeps only its type, in order.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(ordered_json::parse(e)["type"].get<std::string>());
        return out;
    }
};

class SyncRun : public ::testing::Test {
public:
    static void SetUpTestSuite() { citius::secrets::set_service_name_for_tests(kService); }
    void SetUp() override { arrange(); }
    void TearDown() override { clean(); }

    void arrange() {
        ASSERT_TRUE(citius::secrets::save({"lawyer", "secret"}));
        char tmpl[] = "/tmp/orv-sync-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        cache_ = tmpl;
        fake_portal::app_pages::serve_login(portal_, fake_portal::app_pages::Login::Works);
        // Court T1, section S1 and process P1 under the number that one_case asks for. Party 10
        // and its detail supply the fields expected in kParty.
        site_->courts = {{"T1", "Tribunal 1", {{"S1", "Secção 1", {{"P1", "1/20.0T8LSB - Ação"}}}}}};
        site_->parties[{"P1", "S1"}] = {{"10", "Autor", "Ana Silva", {}}};
        site_->details["10"] = procs::Detail{"123456789", {}};
        // The detail page comes from dp.html; kHeader's court, section, species, value and date
        // are what the run reads from it.
        portal_.on("GET", std::string(cases::kDetailPath), Response::html(fixture("dp.html")));
        // An empty unread grid, so no movement is marked unread by default.
        portal_.on("GET", std::string(cases::kNotificationsPath), Response::html(cases::notifications_grid(0)));
        // The newer row, 300, has no document link; the older row, 200, has one. That is why only
        // 200's movement reports willFetchAttachments true.
        history({{"05/01/2024", "300", "Despacho", std::nullopt}, {"04/01/2024", "200", "Notificação", "W2"}});
        // Two documents, which OneCaseFromStartToDone sees as two attachment events for 200.
        serve_popup(2);
    }
    void clean() {
        (void)citius::secrets::clear();
        std::error_code ec;
        // Owner permissions are restored first because RunFailures makes the cache read-only, and
        // a failed assertion there can return before it restores them; remove_all could not clear
        // the folder otherwise.
        fs::permissions(cache_, fs::perms::owner_all, ec);
        fs::remove_all(cache_, ec);
    }

    // Serves the given rows as a single history page.
    void history(std::vector<cases::HistoryRow> rows) {
        cases::serve_history(portal_, {cases::history_page(rows, 0, false)});
    }
    // One attachment holding `documents` documents.
    void serve_popup(int documents) {
        // With documents at 0 the attachment lists no documents, which the "documents not
        // downloadable" row relies on.
        cases::Attachment a{"Anexo", {}};
        for (int d = 0; d < documents; ++d) a.documents.push_back({"Doc " + std::to_string(d), cases::pdf(2000, d)});
        cases::Popup popup;
        popup.attachments = {a};
        cases::serve_popup(portal_, popup);
    }

    // Serving the site here lets changes made to site_ before the call take effect. cache_ is
    // passed as a successful Result, and outcome is filled only when asked for.
    std::vector<std::string> run(SyncOptions options, citius::Result<void>* outcome = nullptr) {
        procs::serve(portal_, site_);
        auto client = portal_.client();
        Recorder rec;
        auto r = citius::sync::run_sync(rec.emitter(), client, options, citius::Result<fs::path>(cache_));
        if (outcome) *outcome = r;
        return rec.events;
    }

    // One case, case-1, under P1's number. known lists the references the caller already has.
    static SyncOptions one_case(std::vector<std::string> known = {}, bool fetch_unread = false) {
        return SyncOptions{fetch_unread, {SyncCaseOptions{"case-1", "1/20.0T8LSB", std::move(known)}}};
    }

    fake_portal::FakePortal portal_;
    std::shared_ptr<procs::Site> site_ = std::make_shared<procs::Site>();
    fs::path cache_;
};

// The header as the run builds it from dp.html.
const char* kHeader =
    R"({"type":"caseHeader","caseId":"case-1","court":"Tribunal Judicial da Comarca de Lisboa","courtSection":"Juízo Local Cível de Lisboa - Juiz 3","species":"Ação de Processo Comum","actionValue":"1234567.89","filedAt":"2021-02-03T00:00:00.000Z"})";
const char* kParty =
    R"({"type":"party","caseId":"case-1","role":"Autor","name":"Ana Silva","taxId":"123456789","citiusIntervenienteId":"10","contacts":[]})";

TEST_F(SyncRun, OneCaseFromStartToDone) {
    citius::Result<void> outcome;
    auto events = run(one_case(), &outcome);
    ASSERT_TRUE(outcome);
    // Twelve events: started, unreadNotifications, caseStarted, header, party, planned, movement
    // 200, its two attachments, movement 300, caseFinished and done.
    ASSERT_EQ(events.size(), 12u) << ordered_json(events).dump(1);
    EXPECT_EQ(events[0], R"({"type":"started"})");
    EXPECT_EQ(events[1], R"({"type":"unreadNotifications","notifications":[]})");
    EXPECT_EQ(events[2], R"({"type":"caseStarted","caseId":"case-1","courtCaseNumber":"1/20.0T8LSB"})");
    EXPECT_EQ(events[3], kHeader);
    EXPECT_EQ(events[4], kParty);
    // total is 2 because no reference is known, so both history rows are planned.
    EXPECT_EQ(events[5], R"({"type":"caseMovementsPlanned","caseId":"case-1","total":2})");
    // The walk's last row first.
    EXPECT_EQ(events[6],
              R"({"type":"movement","caseId":"case-1","reference":"200","occurredAt":"2024-01-04T00:00:00.000Z","name":"Notificação","destination":"Mandatário","quality":"Autor","partyName":"Parte A","isUnread":false,"willFetchAttachments":true})");
    for (int i : {0, 1}) {
        auto a = ordered_json::parse(events[7 + i]);
        EXPECT_EQ(a["type"], "attachment");
        EXPECT_EQ(a["reference"], "200");
        EXPECT_EQ(a["ordinal"], i);
        const fs::path path = a["path"].get<std::string>();
        // Attachments are written into the citius folder under the cache and exist on disk once
        // they are announced.
        EXPECT_EQ(path.parent_path(), cache_ / "citius");
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_EQ(events[9],
              R"({"type":"movement","caseId":"case-1","reference":"300","occurredAt":"2024-01-05T00:00:00.000Z","name":"Despacho","destination":"Mandatário","quality":"Autor","partyName":"Parte A","isUnread":false,"willFetchAttachments":false})");
    EXPECT_EQ(events[10], R"({"type":"caseFinished","caseId":"case-1"})");
    // The done counters add up over the run: one case, two movements and two attachments.
    EXPECT_EQ(events[11], R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":2})");
}

TEST_F(SyncRun, CaseOutcomes) {
    struct Case {
        const char* what;
        std::function<void(SyncRun&)> arrange;
        SyncOptions options;
        std::vector<std::string> types;             // the events' tags, in order
        // Events checked to the letter; a text ending in "..." is the start of the event.
        std::vector<std::pair<int, std::string>> exact;
    };
    // The walk stops at the first known reference counted from the newest row: known {"300"} plans
    // nothing and known {"200"} plans only 300. " 300" is not trimmed, so it does not match 300.
    // Skipped and failed cases are left out of casesProcessed. A header or parties failure is a
    // warning, and that case still finishes. A history failure is an error that ends the case
    // without caseFinished.
    const std::vector<Case> table = {
        {"process not found",
         [](SyncRun&) {},
         SyncOptions{false, {SyncCaseOptions{"c9", "9/99.9XXX", {}}}},
         {"started", "unreadNotifications", "caseStarted", "caseSkipped", "done"},
         {{3, R"({"type":"caseSkipped","caseId":"c9","reason":"process not found in CITIUS Processos search"})"},
          {4, R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}}},
        {"the case page shows an error label",
         [](SyncRun& t) {
             // Replaces the detail page with one carrying an lblError label; the label's text
             // becomes the skip reason.
             t.portal_.on("GET", std::string(cases::kDetailPath),
                          Response::html("<html><body><span id=\"lblError\">Processo sem acesso</span></body></html>"));
         },
         one_case(),
         {"started", "unreadNotifications", "caseStarted", "caseSkipped", "done"},
         {{3, R"({"type":"caseSkipped","caseId":"case-1","reason":"Processo sem acesso"})"}}},
        {"header 500: a warning and the case goes on",
         [](SyncRun& t) { t.portal_.on("GET", std::string(cases::kDetailPath), Response::html("x", 500)); },
         one_case({"200"}),
         {"started", "unreadNotifications", "caseStarted", "warning", "party", "caseMovementsPlanned", "movement",
          "caseFinished", "done"},
         {{3, R"({"type":"warning","caseId":"case-1","message":"failed to fetch case header: dp.aspx returned HTTP 500 at ...)"}}},
        {"parties page fails",
         [](SyncRun& t) { t.site_->parties_replies[{"P1", "S1"}] = Response::html("down", 503); },
         one_case({"200"}),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "warning", "caseMovementsPlanned", "movement",
          "caseFinished", "done"},
         {{4, R"({"type":"warning","caseId":"case-1","message":"failed to fetch parties: i.aspx returned HTTP 503 at ...)"}}},
        {"known reference on the first row",
         [](SyncRun&) {},
         one_case({"300"}),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "caseMovementsPlanned",
          "caseFinished", "done"},
         {{5, R"({"type":"caseMovementsPlanned","caseId":"case-1","total":0})"}}},
        {"a known reference with a blank does not stop the walk",
         [](SyncRun&) {},
         one_case({" 300", "200"}),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement",
          "caseFinished", "done"},
         {}},
        {"documents not downloadable",
         [](SyncRun& t) { t.serve_popup(0); },
         one_case(),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement",
          "warning", "movement", "caseFinished", "done"},
         {{7, R"({"type":"warning","caseId":"case-1","message":"movement 200 has a Doc link but attachments were not downloadable"})"},
          {10, R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})"}}},
        {"documents popup fails: a warning, and the next movement follows",
         [](SyncRun& t) { t.portal_.on("GET", std::string(cases::kPopupPath), Response::html("busy", 500)); },
         one_case(),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement",
          "warning", "movement", "caseFinished", "done"},
         {{7, R"({"type":"warning","caseId":"case-1","message":"failed to download attachments for 200: DocHistoricoPopup returned HTTP 500 at ...)"}}},
        {"history 500: an error after the header and the parties",
         [](SyncRun& t) { t.portal_.on("GET", std::string(cases::kHistoryPath), Response::html("x", 500)); },
         one_case(),
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "error", "done"},
         {}},
        {"notifications 500: a warning, and no unread marks",
         [](SyncRun& t) {
             // The grid would mark movement 300 unread, had it been served with 200.
             t.portal_.on("GET", std::string(cases::kNotificationsPath),
                          Response::html(cases::notifications_grid({{"1/20.0T8LSB", "300"}}), 500));
         },
         one_case({"200"}),
         {"started", "warning", "caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement",
          "caseFinished", "done"},
         {{1, R"({"type":"warning","message":"failed to fetch unread notifications: NotCitIndex.aspx returned HTTP 500 at ...)"},
          {6, R"({"type":"movement","caseId":"case-1","reference":"300","occurredAt":"2024-01-05T00:00:00.000Z","name":"Despacho","destination":"Mandatário","quality":"Autor","partyName":"Parte A","isUnread":false,"willFetchAttachments":false})"}}},
        {"a failed process search: the case's error, and the next case runs",
         [](SyncRun& t) {
             // P2 is added so the search for case b has a process to find, and the hook below
             // fails that search.
             t.site_->courts[0].sections[0].processes.push_back({"P2", "2/21.0T8LSB - Ação"});
             // Sees each tree request. A returned Response replaces the site's answer, and nullopt
             // lets the site answer as usual.
             t.site_->tree_hook = [](const fake_portal::Request& r) -> std::optional<Response> {
                 // Fails only searches whose text field contains 2/21, so case a is still found
                 // and runs after b's error.
                 if (r.field("text").value_or("").find("2/21") != std::string::npos) return Response::html("x", 500);
                 return std::nullopt;
             };
         },
         SyncOptions{false, {SyncCaseOptions{"b", "2/21.0T8LSB", {}}, SyncCaseOptions{"a", "1/20.0T8LSB", {"200"}}}},
         {"started", "unreadNotifications", "caseStarted", "error", "caseStarted", "caseHeader", "party",
          "caseMovementsPlanned", "movement", "caseFinished", "done"},
         {{3, R"({"type":"error","caseId":"b","message":"TreeElements.ashx returned HTTP 500...)"},
          {10, R"({"type":"done","casesProcessed":1,"movementsEmitted":1,"attachmentsEmitted":0})"}}},
        {"three cases: one skipped, one failed",
         [](SyncRun& t) {
             // P2 lets case b be found; case c, 3/22.0T8LSB, matches no process and is skipped.
             t.site_->courts[0].sections[0].processes.push_back({"P2", "2/21.0T8LSB - Ação"});
             // The second case's history fails: h.aspx answers 500 for P2 only.
             t.portal_.on("GET", std::string(cases::kHistoryPath), [](const fake_portal::Request& r) {
                 // Only b's history request carries ID=P2.
                 if (r.query.find("ID=P2") != std::string::npos) {
                     return Response::html("x", 500);
                 }
                 // Every other process gets one row, 300, so case a emits a single movement.
                 return Response::html(cases::history_page({{"05/01/2024", "300", "Despacho", std::nullopt}}, 0, false));
             });
         },
         SyncOptions{false,
                     {SyncCaseOptions{"a", "1/20.0T8LSB", {}}, SyncCaseOptions{"b", "2/21.0T8LSB", {}},
                      SyncCaseOptions{"c", "3/22.0T8LSB", {}}}},
         {"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement",
          "caseFinished", "caseStarted", "caseHeader", "warning", "error", "caseStarted", "caseSkipped", "done"},
         {{11, R"({"type":"error","caseId":"b","message":"h.aspx returned HTTP 500 at ...)"},
          {14, R"({"type":"done","casesProcessed":1,"movementsEmitted":1,"attachmentsEmitted":0})"}}},
    };
    // Each row starts over. clean() drops credentials and the cache, site_ is replaced, and
    // arrange() seeds the defaults again. The row's own arrange then registers its handlers after
    // the defaults.
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        clean();
        portal_.clear_requests();
        site_ = std::make_shared<procs::Site>();
        arrange();
        c.arrange(*this);
        Recorder rec;
        procs::serve(portal_, site_);
        auto client = portal_.client();
        auto outcome = citius::sync::run_sync(rec.emitter(), client, c.options, citius::Result<fs::path>(cache_));
        // Every row's run succeeds as a whole even when cases are skipped or fail; only the faults
        // in RunFailures make the outcome false.
        EXPECT_TRUE(outcome);
        EXPECT_EQ(rec.types(), c.types) << ordered_json(rec.events).dump(1);
        for (const auto& [index, text] : c.exact) {
            ASSERT_LT(static_cast<std::size_t>(index), rec.events.size());
            const std::string& event = rec.events[index];
            // A text ending in three dots is matched as a prefix without the dots, since those
            // messages go on with details after "at".
            if (text.ends_with("...")) {
                EXPECT_TRUE(event.starts_with(text.substr(0, text.size() - 3))) << event;
            } else {
                EXPECT_EQ(event, text);
            }
        }
    }
}

// Unread movement 200 is listed under the case number with a -A suffix and still counts for case
// 1/20.0T8LSB.
TEST_F(SyncRun, UnreadMovements) {
    // Listed under the case number with a suffix.
    portal_.on("GET", std::string(cases::kNotificationsPath), Response::html(cases::notifications_grid({{"1/20.0T8LSB-A", "200"}})));
    for (bool fetch_unread : {false, true}) {
        SCOPED_TRACE(fetch_unread);
        auto events = run(one_case({}, fetch_unread));
        // events[6] is the first movement, 200, as in OneCaseFromStartToDone.
        auto movement = ordered_json::parse(events[6]);
        EXPECT_EQ(movement["reference"], "200");
        EXPECT_EQ(movement["isUnread"], true);
        EXPECT_EQ(movement["willFetchAttachments"], fetch_unread);
        // An unread movement's documents are fetched only when fetchUnread is on. Otherwise the
        // next event is movement 300, though 200 has a document link.
        EXPECT_EQ(ordered_json::parse(events[7])["type"], fetch_unread ? "attachment" : "movement");
    }
}

TEST_F(SyncRun, RunFailures) {
    // The attachments folder cannot be made: only started, and no login.
    fs::create_directories(cache_);
    // Read and execute only, so creating the citius folder inside it fails.
    fs::permissions(cache_, fs::perms::owner_read | fs::perms::owner_exec);
    citius::Result<void> outcome;
    std::vector<std::string> events;
    // Skipped for root, which is not held back by permission bits.
    if (::geteuid() != 0) {
        events = run(one_case(), &outcome);
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().message.starts_with("failed to create citius attachments dir: ")) << outcome.error().message;
        // The run stops after started: the folder is made before any login.
        EXPECT_EQ(events, std::vector<std::string>{R"({"type":"started"})"});
    }
    fs::permissions(cache_, fs::perms::owner_all);
    // A cache "folder" that is a file fails for root too.
    const fs::path blocker = cache_ / "citius";
    // A plain file named citius blocks making the folder for any user, root included.
    std::ofstream(blocker) << "x";
    events = run(one_case(), &outcome);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("failed to create citius attachments dir: ")) << outcome.error().message;
    EXPECT_EQ(events, std::vector<std::string>{R"({"type":"started"})"});
    // No request reached the portal: the folder check comes before login.
    EXPECT_TRUE(portal_.requests().empty());
    fs::remove(blocker);

    // No credentials: started, error, done with zeros.
    ASSERT_TRUE(citius::secrets::clear());
    // Without credentials the run sends an error and a done with zeros, and returns the same
    // message as its failure.
    events = run(one_case(), &outcome);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "CITIUS credentials are not configured");
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"started"})",
                          R"({"type":"error","message":"CITIUS credentials are not configured"})",
                          R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}));

    // The cache folder itself unknown.
    Recorder rec;
    auto client = portal_.client();
    // The cache folder arrives as a failed Result. Its message is kept behind the "failed to
    // resolve app cache dir: " prefix.
    outcome = citius::sync::run_sync(rec.emitter(), client, one_case(),
                                     citius::fail(citius::CitiusErrorCode::UnexpectedResponse, "no home"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "failed to resolve app cache dir: no home");
}

TEST_F(SyncRun, EmptyCaseListStillChecksTheSessionAndTheGrid) {
    citius::Result<void> outcome;
    auto events = run(SyncOptions{false, {}}, &outcome);
    ASSERT_TRUE(outcome);
    // With no cases the run still logs in and reads the unread grid before done.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"started"})", R"({"type":"unreadNotifications","notifications":[]})",
                          R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}));
    bool grid_read = false;
    // Confirms the grid page was requested even though no case used it.
    for (const auto& r : portal_.requests()) grid_read |= r.path == cases::kNotificationsPath;
    EXPECT_TRUE(grid_read);
}

}  // namespace
