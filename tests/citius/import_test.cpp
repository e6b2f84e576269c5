// The import run: its event payloads, and whole runs against the fake portal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "citius/import.h"

namespace {

using citius::import::ImportEvent;

// Each variant serializes with "type" first. A nullopt courtCaseNumber is left out rather than
// written as null, quotes in messages are escaped, an empty email list is written as [], and
// processesEmitted is written in full up to 4294967295, the largest 32-bit unsigned value.
TEST(ImportEventJson, EveryVariant) {
    struct Case {
        ImportEvent event;
        const char* json;
    };
    const Case cases[] = {
        {{ImportEvent::Started{}}, R"({"type":"started"})"},
        {{ImportEvent::Process{"1/20.0T8LSB", "1/20.0T8LSB - Acção", {"a@x.pt", "b@x.pt"}}},
         R"({"type":"process","courtCaseNumber":"1/20.0T8LSB","label":"1/20.0T8LSB - Acção","lawyerEmails":["a@x.pt","b@x.pt"]})"},
        {{ImportEvent::Process{"1", "1", {}}}, R"({"type":"process","courtCaseNumber":"1","label":"1","lawyerEmails":[]})"},
        {{ImportEvent::Warning{std::nullopt, "m \"q\""}}, R"({"type":"warning","message":"m \"q\""})"},
        {{ImportEvent::Warning{"1/20", "m"}}, R"({"type":"warning","courtCaseNumber":"1/20","message":"m"})"},
        {{ImportEvent::Error{std::nullopt, "e"}}, R"({"type":"error","message":"e"})"},
        {{ImportEvent::Error{"n", "e"}}, R"({"type":"error","courtCaseNumber":"n","message":"e"})"},
        {{ImportEvent::Done{0}}, R"({"type":"done","processesEmitted":0})"},
        {{ImportEvent::Done{4294967295u}}, R"({"type":"done","processesEmitted":4294967295})"},
    };
    // The comparison is on exact text, so key order and spacing are part of the expected output.
    for (const Case& c : cases) EXPECT_EQ(c.event.to_json_text(), c.json);
}

}  // namespace

// ---- Whole runs: through the program's command on the shell's headless road, and run_import
// itself with a recording emitter.

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "citius/client.h"
#include "citius/commands.h"
#include "citius/secrets.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"
#include "router.h"
#include "shell/testing.h"

namespace {

namespace secrets = citius::secrets;
namespace pp = fake_portal::processos_pages;
using citius::commands::CitiusState;
using fake_portal::FakePortal;
using fake_portal::Response;
using fake_portal::app_pages::Gate;
using fake_portal::app_pages::Gates;
using fake_portal::app_pages::Login;
using fake_portal::app_pages::serve_login;
using shell::testing::Harness;

// The process id in the service name keeps concurrently running test processes from overwriting
// each other's stored credentials.
const std::string kService = "pt.orvanta.test.import-" + std::to_string(getpid());
constexpr const char* kCommand = "citius_import_active_processes";

// Each test stores credentials, serves a fake portal site and login page, builds a CitiusState
// around a testing client aimed at that portal, and wires the program's commands into a shell
// Harness that records every emitted event.
class ImportRun : public ::testing::Test {
protected:
    // Runs once per suite, before any SetUp saves or clears credentials under the test service
    // name.
    static void SetUpTestSuite() { secrets::set_service_name_for_tests(kService); }
    // The default path therefore finds credentials; a case that needs none clears them itself.
    void SetUp() override { ASSERT_TRUE(secrets::save({"ana", "segredo"})); }
    // The harness is destroyed first. clear's result is ignored because a test may already have
    // removed the credentials.
    void TearDown() override {
        harness_.reset();
        (void)secrets::clear();
    }

    // The site is kept in site_ and shared with the portal's handlers. login and gates choose how
    // the login page answers and whether it blocks.
    void serve(pp::Site site, Login login = Login::Works, Gates gates = {}) {
        site_ = std::make_shared<pp::Site>(std::move(site));
        pp::serve(portal, site_);
        serve_login(portal, login, gates);
    }

    // Each call replaces state_ and harness_ with fresh ones, so a loop can start a new app for
    // each case. The reassignment destroys the previous harness.
    Harness& start() {
        auto client = citius::client::CitiusClient::create_for_testing(portal.settings());
        EXPECT_TRUE(client);
        state_ = std::make_shared<CitiusState>(std::move(*client));
        shell::Builder builder;
        orvanta::configure(builder, state_);
        harness_ = std::make_unique<Harness>(std::move(builder));
        return *harness_;
    }

    // The payloads of the "citius-import" events so far, as compact JSON.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        // Besides collecting payloads, this checks that every event is named citius-import and is
        // sent without a target.
        for (const auto& e : harness_->events()) {
            EXPECT_EQ(e.event, "citius-import");
            EXPECT_FALSE(e.target.has_value());
            out.push_back(e.payload.dump());
        }
        return out;
    }

    FakePortal portal;
    std::shared_ptr<pp::Site> site_;
    std::shared_ptr<CitiusState> state_;
    std::unique_ptr<Harness> harness_;
};

// These two frames open and close every run, including one that fails before listing anything.
const std::string kStarted = R"({"type":"started"})";
const std::string kDone0 = R"({"type":"done","processesEmitted":0})";

// A session failure still produces the full started, error, done-0 sequence. The command's error
// reply carries the same text as the error event.
TEST_F(ImportRun, SessionFailuresEndWithErrorAndDoneZero) {
    struct Case {
        const char* what;
        bool stored;
        Login login;
        std::string message;
    };
    const Case cases[] = {
        {"no credentials", false, Login::Works, "CITIUS credentials are not configured"},
        {"CAPTCHA", true, Login::Captcha, "CITIUS requires a CAPTCHA; automated login is not possible"},
    };
    for (const Case& c : cases) {
        // The first case removes the credentials; the next restores them, since the earlier
        // iteration left none.
        if (!c.stored) ASSERT_TRUE(secrets::clear());
        else ASSERT_TRUE(secrets::save({"ana", "segredo"}));
        serve(pp::Site{}, c.login);
        auto& app = start();
        const auto reply = app.invoke(kCommand);
        ASSERT_TRUE(reply.answered) << c.what;
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.error(), c.message) << c.what;
        // ordered_json keeps "type" before "message", which matches the emitter's key order in the
        // dumped text.
        const nlohmann::ordered_json error = {{"type", "error"}, {"message", c.message}};
        EXPECT_EQ(payloads(), (std::vector<std::string>{kStarted, error.dump(), kDone0})) << c.what;
    }
}

// One court with one section and no processes: the command succeeds with a null value and emits
// only started and done 0.
TEST_F(ImportRun, NoProcesses) {
    pp::Site site;
    site.courts = {{"C1", "Tribunal", {{"S1", "Juízo", {}}}}};
    serve(std::move(site));
    auto& app = start();
    const auto reply = app.invoke(kCommand);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(payloads(), (std::vector<std::string>{kStarted, kDone0}));
}

TEST_F(ImportRun, ListFailureEndsTheRun) {
    pp::Site site;
    site.courts = {{"C1", "Tribunal", {{"S1", "Juízo", {{"P1", "1/24 - A"}}}}}};
    // tree_hook answers every tree request with 503, so listing fails. The run ends with an error
    // naming the endpoint and its full URL, followed by done 0.
    site.tree_hook = [](const fake_portal::Request&) { return std::optional<Response>(Response::html("", 503)); };
    serve(std::move(site));
    auto& app = start();
    const auto reply = app.invoke(kCommand);
    const std::string message =
        "TreeElements.ashx returned HTTP 503 at " + portal.origin() + "/habilus/Ajax/TreeElements.ashx";
    EXPECT_EQ(reply.error(), message);
    const nlohmann::ordered_json error = {{"type", "error"}, {"message", message}};
    EXPECT_EQ(payloads(), (std::vector<std::string>{kStarted, error.dump(), kDone0}));
}

TEST_F(ImportRun, ProcessesWarningsAndRepeats) {
    pp::Site site;
    site.courts = {
        {"C1", "Tribunal 1",
         {{"S1", "Juízo 1",
           {{"P1", "1/24.0T8LSB - Acção comum"},
            {"P0", "\u00a0"},  // a label that gives no number
            {"P2", "2/24.0T8LSB - Execução"}}}}},
        {"C2", "Tribunal 2", {{"S2", "Juízo 2", {{"P1", "1/24.0T8LSB - Acção comum"}}}}},
    };
    // Parties are keyed by (process id, section id); M1 is nested under party A.
    site.parties[{"P1", "S1"}] = {{"A", "Autor", "Parte", {{"M1", "Mandatário", "Adv", {}}}}};
    site.parties[{"P1", "S2"}] = {{"M2", "Mandatário", "Adv 2", {}}, {"M3", "Mandatário", "Adv 3", {}}};
    site.details["M1"] = {std::nullopt, {{"/img/email.gif", "m1@x.pt"}}};
    site.details["M2"] = {std::nullopt, {{"/img/email.gif", "m2@x.pt"}}};
    site.detail_replies["M3"] = Response::html("", 500);  // only loses its addresses
    site.parties_replies[{"P2", "S1"}] = Response::html("", 500);
    serve(std::move(site));
    auto& app = start();
    const auto reply = app.invoke(kCommand);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const std::string parties_url = portal.origin() + "/habilus/myhabilus/i.aspx?ID=P2&UNO=S1";
    EXPECT_EQ(payloads(),
              (std::vector<std::string>{
                  kStarted,
                  R"({"type":"process","courtCaseNumber":"1/24.0T8LSB","label":"1/24.0T8LSB - Acção comum","lawyerEmails":["m1@x.pt"]})",
                  R"({"type":"warning","message":"skipping process with empty number: "})",
                  R"({"type":"warning","courtCaseNumber":"2/24.0T8LSB","message":"failed to fetch Mandatário emails for 2/24.0T8LSB: i.aspx returned HTTP 500 at )" +
                      parties_url + R"("})",
                  R"({"type":"process","courtCaseNumber":"2/24.0T8LSB","label":"2/24.0T8LSB - Execução","lawyerEmails":[]})",
                  R"({"type":"process","courtCaseNumber":"1/24.0T8LSB","label":"1/24.0T8LSB - Acção comum","lawyerEmails":["m2@x.pt"]})",
                  R"({"type":"done","processesEmitted":3})",
              }));
    // The unnumbered process costs no request.
    for (const auto& r : portal.requests()) EXPECT_EQ(r.target.find("ID=P0"), std::string::npos) << r.target;
}

// The login gate holds the first run inside its login. The second run must queue on the client
// (waiting() == 1) and emit nothing, not even started, until the gate opens, so the two runs'
// events never interleave.
TEST_F(ImportRun, SecondImportWaitsForTheFirst) {
    pp::Site site;
    site.courts = {{"C1", "Tribunal", {{"S1", "Juízo", {{"P1", "1/24 - A"}}}}}};
    site.parties[{"P1", "S1"}] = {};
    Gate login;
    serve(std::move(site), Login::Works, Gates{.login = &login, .entrada = nullptr});
    auto& app = start();
    auto first = app.invoke_async(kCommand);
    ASSERT_TRUE(login.wait_arrivals(1));  // the first run holds the client inside its login
    auto second = app.invoke_async(kCommand);
    // Polls for up to 3000 × 10 ms = 30 s for the second run to start waiting on the client.
    for (int i = 0; i < 3000 && state_->client.waiting() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state_->client.waiting(), 1u);
    EXPECT_EQ(payloads(), std::vector<std::string>{kStarted});  // the second sent nothing yet
    // Opening the gate lets the first run finish; only then does the second proceed and emit its
    // own sequence.
    login.open();
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
    const std::string process = R"({"type":"process","courtCaseNumber":"1/24","label":"1/24 - A","lawyerEmails":[]})";
    const std::string done1 = R"({"type":"done","processesEmitted":1})";
    EXPECT_EQ(payloads(), (std::vector<std::string>{kStarted, process, done1, kStarted, process, done1}));
}

// ---- run_import with a recording emitter: delivery failures.

struct Recorder {
    std::vector<std::string> payloads;
    int fail_at = -1;  // the index of the event whose delivery fails
    // Records every payload, including the one whose delivery fails. It returns an error text for
    // index fail_at and nullopt for success. The lambda captures this, so the Recorder must
    // outlive the run.
    citius::import::Emitter emitter() {
        return [this](std::string_view event, const nlohmann::ordered_json& payload) -> std::optional<std::string> {
            EXPECT_EQ(event, "citius-import");
            payloads.push_back(payload.dump());
            // After the push, the new payload's index is size - 1; fail_at -1 never matches.
            if (static_cast<int>(payloads.size()) - 1 == fail_at) return std::string("window is gone");
            return std::nullopt;
        };
    }
};

// The GLib handler gets nullptr user data, so it reaches the log vector through this global, which
// is set only while the handler is installed.
std::vector<std::string>* g_logged = nullptr;
// Keeps only messages whose level includes the warning bit.
void record_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if (g_logged && (level & G_LOG_LEVEL_WARNING)) g_logged->push_back(message);
}

// fail_at 1 is the first process event, since index 0 is started. The run still succeeds and still
// sends all four events. The undelivered process still counts toward processesEmitted 2, and
// exactly one warning is logged in the "citius" domain.
TEST_F(ImportRun, UndeliveredEventIsLoggedAndStillCounts) {
    pp::Site site;
    site.courts = {{"C1", "Tribunal", {{"S1", "Juízo", {{"P1", "1/24 - A"}, {"P2", "2/24 - B"}}}}}};
    site.parties[{"P1", "S1"}] = {};
    site.parties[{"P2", "S1"}] = {};
    serve(std::move(site));
    // run_import is called directly with the portal's client, bypassing the command and the
    // harness.
    auto client = portal.client();

    std::vector<std::string> logged;
    g_logged = &logged;
    // The handler covers only the "citius" domain at warning level, and it is removed right after
    // run_import, before any assertion can return early.
    const guint handler = g_log_set_handler("citius", G_LOG_LEVEL_WARNING, record_log, nullptr);
    Recorder rec;
    rec.fail_at = 1;  // the first process event
    const auto outcome = citius::import::run_import(rec.emitter(), client);
    g_log_remove_handler("citius", handler);
    g_logged = nullptr;

    EXPECT_TRUE(outcome);
    ASSERT_EQ(rec.payloads.size(), 4u);
    EXPECT_EQ(rec.payloads[3], R"({"type":"done","processesEmitted":2})");
    EXPECT_EQ(logged, std::vector<std::string>{"failed to emit citius-import event: window is gone"});
}

}  // namespace
