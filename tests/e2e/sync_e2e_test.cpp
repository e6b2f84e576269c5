// The program's whole job in the real window: the page imports the active processes from the
// fake portal, then syncs the two it got, receives every event through the bridge, and the
// documents are in the "citius" folder of the per-user cache folder. That folder may be a link
// to a folder elsewhere: the page then copies a document from it into its own folder and opens
// it, as the hosted application does.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "citius/secrets.h"
#include "e2e/page_driver.h"
#include "e2e/script_page.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "fake_portal/fake_portal.h"
#include "fake_portal/processos_pages.h"

namespace {

namespace fs = std::filesystem;
namespace secrets = citius::secrets;
namespace cases = fake_portal::case_pages;
namespace procs = fake_portal::processos_pages;
using e2e::AppProcess;
using e2e::ScriptOutcome;
using e2e::ScriptPage;
using fake_portal::FakePortal;
using fake_portal::Response;
using nlohmann::ordered_json;

const std::string kService = "pt.orvanta.test.sync-e2e-" + std::to_string(getpid());

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> types(const std::vector<ordered_json>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.value("type", "?"));
    return out;
}

std::string dump(const std::vector<ordered_json>& payloads) { return ordered_json(payloads).dump(1); }

class SyncWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvanta-sync-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HOME", root_.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            setenv(v, (root_ / v).c_str(), 1);
        secrets::set_service_name_for_tests(kService);
        ASSERT_TRUE(secrets::save({"ana", "pw"}));
    }
    void TearDown() override {
        (void)secrets::clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Two processes in one section, each with a Mandatário whose detail page gives an e-mail;
    // the first case has two movements, the second one; each has one movement with a
    // documents link, whose popup holds two documents.
    void arrange() {
        fake_portal::app_pages::serve_login(portal_, fake_portal::app_pages::Login::Works);
        auto site = std::make_shared<procs::Site>();
        site->courts = {{"T1", "Tribunal 1",
                         {{"S1", "Secção 1", {{"P1", "1/20.0T8LSB - Ação"}, {"P2", "2/21.0T8LSB - Execução"}}}}}};
        site->parties[{"P1", "S1"}] = {{"10", "Autor", "Ana Silva", {}}, {"M1", "Mandatário", "Rui Dias", {}}};
        site->parties[{"P2", "S1"}] = {{"M2", "Mandatário", "Eva Reis", {}}};
        site->details["10"] = procs::Detail{"123456789", {}};
        site->details["M1"] = procs::Detail{std::nullopt, {{"/img/email.gif", "rui@x.pt"}}};
        site->details["M2"] = procs::Detail{std::nullopt, {{"/img/email.gif", "eva@x.pt"}}};
        procs::serve(portal_, site);
        portal_.on("GET", std::string(cases::kDetailPath),
                   Response::html(read_file(fs::path(ORV_FIXTURES) / "case" / "dp.html")));
        portal_.on("GET", std::string(cases::kNotificationsPath), Response::html(cases::notifications_grid(0)));
        portal_.on("GET", std::string(cases::kHistoryPath), [](const fake_portal::Request& r) {
            std::string id;
            for (const auto& [k, v] : r.query_fields)
                if (k == "ID") id = v;
            std::vector<cases::HistoryRow> rows;
            if (id == "P1") rows = {{"05/01/2024", "300", "Despacho", std::nullopt}, {"04/01/2024", "200", "Notificação", "W2"}};
            if (id == "P2") rows = {{"06/02/2024", "410", "Citação", "W4"}};
            return Response::html(cases::history_page(rows, 0, false));
        });
        cases::Popup popup;
        popup.attachments = {{"Anexo", {{"Doc 0", cases::pdf(2000, 0)}, {"Doc 1", cases::pdf(3000, 1)}}}};
        cases::serve_popup(portal_, popup);
    }

    fs::path root_;
    FakePortal portal_;
};

TEST_F(SyncWindow, PageImportsThenSyncsTwoCasesAndFindsTheDocuments) {
    arrange();
    ScriptPage page;
    AppProcess app({"--frontend-url", page.url("/"), "--portal-origin", portal_.origin(), "--keystore-service",
                    kService});
    const auto load = page.wait_load(0, std::chrono::seconds(90));
    ASSERT_TRUE(load) << "the page did not load; stderr:\n" << app.stderr_text();
    ASSERT_EQ((*load)["bridge"], true);

    ScriptOutcome o = page.run(R"JS(
await t.listen('citius-import');
await t.listen('citius-sync');
return t.settle(t.invoke('citius_import_active_processes'));
)JS");
    ASSERT_TRUE(o.answered) << app.stderr_text();
    EXPECT_EQ(o.value, (ordered_json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(page.wait_event("citius-import", "done")) << dump(page.payloads("citius-import"));
    const std::vector<std::string> imported = [&] {
        std::vector<std::string> out;
        for (const auto& p : page.payloads("citius-import")) out.push_back(p.dump());
        return out;
    }();
    EXPECT_EQ(imported, (std::vector<std::string>{
                            R"({"type":"started"})",
                            R"({"type":"process","courtCaseNumber":"1/20.0T8LSB","label":"1/20.0T8LSB - Ação","lawyerEmails":["rui@x.pt"]})",
                            R"({"type":"process","courtCaseNumber":"2/21.0T8LSB","label":"2/21.0T8LSB - Execução","lawyerEmails":["eva@x.pt"]})",
                            R"({"type":"done","processesEmitted":2})",
                        }));

    // The page syncs what the import gave it.
    o = page.run(R"JS(
const processes = t.received.filter((e) => e.event === 'citius-import' && e.payload.type === 'process');
const cases = processes.map((e, i) => ({caseId: 'case-' + (i + 1), courtCaseNumber: e.payload.courtCaseNumber,
                                        knownReferences: []}));
return t.settle(t.invoke('citius_sync', {options: {fetchUnread: false, cases}}));
)JS",
                 std::chrono::seconds(120));
    ASSERT_TRUE(o.answered) << app.stderr_text();
    EXPECT_EQ(o.value, (ordered_json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(page.wait_event("citius-sync", "done")) << dump(page.payloads("citius-sync"));

    const auto synced = page.payloads("citius-sync");
    const std::vector<std::string> one_case_two_docs = {"caseStarted", "caseHeader", "party", "party",
                                                        "caseMovementsPlanned", "movement", "attachment",
                                                        "attachment", "movement", "caseFinished"};
    std::vector<std::string> expected = {"started", "unreadNotifications"};
    expected.insert(expected.end(), one_case_two_docs.begin(), one_case_two_docs.end());
    for (const char* t : {"caseStarted", "caseHeader", "party", "caseMovementsPlanned", "movement", "attachment",
                          "attachment", "caseFinished", "done"})
        expected.push_back(t);
    ASSERT_EQ(types(synced), expected) << dump(synced);
    EXPECT_EQ(synced.back().dump(), R"({"type":"done","casesProcessed":2,"movementsEmitted":3,"attachmentsEmitted":4})");
    // Nothing came twice, nothing after the end.
    EXPECT_EQ(page.payloads("citius-import").size(), imported.size());

    // The movements of each case, the walk's last row first.
    std::map<std::string, std::vector<std::string>> movements;
    for (const auto& p : synced)
        if (p["type"] == "movement") movements[p["caseId"]].push_back(p["reference"]);
    EXPECT_EQ(movements, (std::map<std::string, std::vector<std::string>>{{"case-1", {"200", "300"}},
                                                                          {"case-2", {"410"}}}));

    // Each document is in the cache folder's "citius" folder, with the portal's bytes.
    const fs::path folder = root_ / "XDG_CACHE_HOME" / "pt.orvanta.desktop" / "citius";
    std::vector<fs::path> paths;
    for (const auto& p : synced) {
        if (p["type"] != "attachment") continue;
        SCOPED_TRACE(p.dump());
        const fs::path path = p["path"].get<std::string>();
        paths.push_back(path);
        EXPECT_EQ(path.parent_path(), folder);
        const int ordinal = p["ordinal"].get<int>();
        EXPECT_EQ(read_file(path), cases::pdf_bytes(ordinal == 0 ? 2000 : 3000, ordinal));
    }
    ASSERT_EQ(paths.size(), 4u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 4u) << "each attachment is a file of its own";
}

// The documents folder as a link to a folder on another disk: the sync saves every document
// through it, and the page reads one back through it, copies it into its own folder and opens
// it; the desktop's application (a stand-in that notes what it was given) gets the PDF.
TEST_F(SyncWindow, SyncsIntoALinkedDocumentsFolderAndOpensADocumentCopiedFromIt) {
    arrange();
    const fs::path cache = root_ / "XDG_CACHE_HOME" / "pt.orvanta.desktop";
    const fs::path disk = root_ / "other-disk" / "documents";
    fs::create_directories(disk);
    fs::create_directories(cache);
    fs::create_directory_symlink(disk, cache / "citius");
    const fs::path handler = root_ / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\t%s\\n' \"$1\" \"$(head -c 8 \"${2#file://}\")\" >> '"
                           << (root_ / "handled.log").string() << "'\n";
    ASSERT_EQ(chmod(handler.c_str(), 0755), 0);

    ScriptPage page;
    AppProcess app({"--frontend-url", page.url("/"), "--portal-origin", portal_.origin(), "--keystore-service",
                    kService, "--desktop-handler", handler.string()});
    ASSERT_TRUE(page.wait_load(0, std::chrono::seconds(90))) << "the page did not load; stderr:\n" << app.stderr_text();

    ScriptOutcome o = page.run(R"JS(
await t.listen('citius-sync');
return t.settle(t.invoke('citius_sync', {options: {fetchUnread: false, cases: [
  {caseId: 'case-1', courtCaseNumber: '1/20.0T8LSB', knownReferences: []},
  {caseId: 'case-2', courtCaseNumber: '2/21.0T8LSB', knownReferences: []}]}}));
)JS",
                               std::chrono::seconds(120));
    ASSERT_TRUE(o.answered) << app.stderr_text();
    EXPECT_EQ(o.value, (ordered_json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(page.wait_event("citius-sync", "done")) << dump(page.payloads("citius-sync"));
    const auto synced = page.payloads("citius-sync");
    EXPECT_EQ(synced.back().dump(), R"({"type":"done","casesProcessed":2,"movementsEmitted":3,"attachmentsEmitted":4})");

    // Every document is on the other disk, named as the sync reported it beneath the cache.
    std::vector<std::string> paths;
    for (const auto& p : synced) {
        if (p["type"] != "attachment") continue;
        const fs::path path = p["path"].get<std::string>();
        EXPECT_EQ(path.parent_path(), cache / "citius") << p.dump();
        EXPECT_EQ(read_file(disk / path.filename()), cases::pdf_bytes(p["ordinal"] == 0 ? 2000 : 3000, p["ordinal"]));
        paths.push_back(path.string());
    }
    ASSERT_EQ(paths.size(), 4u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(disk)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 4u);

    // The page lists the folder, copies the first document into its own folder and opens it.
    o = page.run("const docs = " + ordered_json(cache.string() + "/case_documents").dump() + ";"
                 "const from = " + ordered_json(paths.front()).dump() + ";"
                 "const fs = (cmd, args) => t.invoke('plugin:fs|' + cmd, args);"
                 "const listed = (await fs('read_dir', {path: " + ordered_json(cache.string() + "/citius").dump() +
                 "})).filter((e) => e.isFile).length;"
                 "await fs('mkdir', {path: docs, recursive: true});"
                 "await fs('copy_file', {fromPath: from, toPath: docs + '/doc-1.pdf'});"
                 "const opened = await t.settle(t.invoke('plugin:opener|open_path', {path: docs + '/doc-1.pdf'}));"
                 "return [listed, opened];");
    ASSERT_TRUE(o.answered) << app.stderr_text();
    EXPECT_EQ(o.value, (ordered_json::array({4, {{"ok", true}, {"value", nullptr}}}))) << app.stderr_text();
    EXPECT_EQ(read_file(cache / "case_documents" / "doc-1.pdf"), read_file(paths.front()));
    EXPECT_EQ(read_file(root_ / "handled.log"), "application/pdf\t%PDF-1.4\n");
}

}  // namespace
