/*
 * Tests the attachment download. The parts covered are parsing the popup's select lists and acto
 * link, naming, how persist_bytes writes files, and how download_attachments walks a popup's
 * attachments and documents through post-backs against a FakePortal. The persist tests run under
 * each Writer variant, which the scoped Seams guard sets in the process-global
 * internal::writer_seams and resets on exit. Forked children set their own seams. TempDir gives
 * every case a fresh folder and lists it sorted, so the checks can prove that failures, kills and
 * skipped documents leave no stray files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "citius/client.h"
#include "citius/historico.h"
#include "citius/historico_internal.h"
#include "citius/html.h"
#include "fake_portal/case_pages.h"

namespace citius::historico {
namespace {

namespace fs = std::filesystem;

// Reads a whole file in binary mode; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_fixture(const std::string& name) {
    return read_file(fs::path(ORV_FIXTURES) / "case" / name);
}

// A fresh folder under the temporary directory, removed at the end of the test.
class TempDir {
public:
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable std::string
    // passed by data(). A failure only marks the test failed.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orv-download-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    // The error_code overload keeps cleanup failures from throwing out of a destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::vector<fs::path> files() const { return files_in(path_); }
    // The error_code overload turns a missing or unreadable folder into an empty list. Sorting
    // makes indexing and whole-list comparisons stable.
    static std::vector<fs::path> files_in(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

// The selector may list alternatives separated by a comma, and option values keep their spaces ("
// 11 "). A malformed selector or one matching nothing yields an empty list instead of an error.
TEST(DownloadSelects, ParseSelectOptions) {
    const std::string popup = read_fixture("popup.html");
    EXPECT_EQ(parse_select_options(popup, "select#lstAnexos option, select[name='lstAnexos'] option"),
              (std::vector<SelectOption>{{" 11 ", "Requerimento inicial", true},
                                         {"12", "Procuração", false}}));
    EXPECT_EQ(parse_select_options(popup, "#ucActoView_ucDocumentosAto_ddlDocumentos option"),
              (std::vector<SelectOption>{{"d1", "Peça", false}, {"d2", "Doc. 1", true}}));
    EXPECT_TRUE(parse_select_options(popup, "select[name='unterminated option").empty());
    EXPECT_TRUE(parse_select_options(popup, "select#none option").empty());
}

TEST(DownloadSelects, SelectedOptionValue) {
    struct Case {
        const char* what;
        const char* html;
        const char* name;
        const char* id;
        std::optional<std::string> expected;
    };
    // The select is found by name or by id. The first selected option with a non-empty value wins.
    // If the first selected option has no value, the result falls back to the first option with a
    // non-empty value ("a", not the later selected "c"), as it also does when nothing is selected.
    // A name with a quote gives nullopt.
    const Case cases[] = {
        {"marked option, by name", "<select name=s><option value=a>a<option selected value=b>b</select>",
         "s", "x", "b"},
        {"marked option, by id", "<select id=x name=other><option value=a>a<option selected value=b>b</select>",
         "s", "x", "b"},
        {"value kept unchanged", "<select name=s><option selected value=' b '>b</select>", "s", "x",
         " b "},
        {"first marked option has no value: first option with one",
         "<select name=s><option value=''>e<option value=a>a<option selected>n"
         "<option selected value=c>c</select>",
         "s", "x", "a"},
        {"nothing marked", "<select name=s><option>none<option value=''>e<option value=a>a"
                           "<option value=b>b</select>",
         "s", "x", "a"},
        {"no options with a value", "<select name=s><option>none</select>", "s", "x", std::nullopt},
        {"other select only", "<select name=t><option selected value=a>a</select>", "s", "x",
         std::nullopt},
        {"name that breaks the selector", "<select name=s><option selected value=a>a</select>",
         "s'", "x", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto doc = html::Document::parse(c.html);
        EXPECT_EQ(selected_option_value(doc, c.name, c.id), c.expected) << c.what;
    }
    const auto popup = html::Document::parse(read_fixture("popup.html"));
    EXPECT_EQ(selected_option_value(popup, "lstAnexos", "lstAnexos"), " 11 ");
    // The documents list has a name with $ separators and an id with _ ones; either finds it, and
    // here the marked option is d2.
    EXPECT_EQ(selected_option_value(popup, "ucActoView$ucDocumentosAto$ddlDocumentos",
                                    "ucActoView_ucDocumentosAto_ddlDocumentos"),
              "d2");
}

// The w value follows the case-sensitive text "ActoProcessual.aspx?w=" and ends at a quote, >, tab
// or whitespace including U+00A0. It is returned without decoding (%2B stays). A w that is not
// first in the query, or an empty one, gives nullopt, and invalid UTF-8 becomes U+FFFD.
TEST(DownloadSelects, ActoProcessualToken) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {read_fixture("popup.html"), "QWxh%2Bw=="},
        {"<a href='ActoProcessual.aspx?w=abc'>", "abc"},
        {"<a href=ActoProcessual.aspx?w=abc>", "abc"},
        {"window.open(\"ActoProcessual.aspx?w=abc\u00A0def\")", "abc"},
        {"ActoProcessual.aspx?w=a\tb", "a"},
        {"ActoProcessual.aspx?w=", std::nullopt},
        {"ActoProcessual.aspx?x=1&w=abc", std::nullopt},
        {"actoprocessual.aspx?w=abc", std::nullopt},
        {"<p>no link</p>", std::nullopt},
        {"ActoProcessual.aspx?w=\xC3(bad", "\uFFFD(bad"},
    };
    for (const auto& [html, expected] : cases) {
        EXPECT_EQ(extract_acto_processual_w(html), expected) << html;
    }
}

// With two or more documents the document name is used, prefixed by the attachment name and an em
// dash only when there are also two or more attachments. With one or no document, the attachment
// name stands alone, as in (5, 1).
TEST(DownloadNames, FlattenedAttachmentName) {
    struct Case {
        std::size_t attachments, documents;
        const char* expected;
    };
    for (const Case& c : {Case{1, 0, "Anexo"}, Case{5, 1, "Anexo"}, Case{1, 2, "Doc"},
                          Case{0, 3, "Doc"}, Case{2, 2, "Anexo \u2014 Doc"}}) {
        EXPECT_EQ(flattened_attachment_name("Anexo", "Doc", c.attachments, c.documents),
                  c.expected)
            << c.attachments << " attachments, " << c.documents << " documents";
    }
}

// The name has the form citius-<reference>-<ordinal>-<six alphanumerics>.pdf. The random tail lets
// the same reference and ordinal be saved repeatedly without clashing.
const std::regex kSavedName(R"(citius-(\d+)-(\d+)-[A-Za-z0-9]{6}\.pdf)");

// The ways of writing: an unnamed file linked once complete; where the file system has no
// unnamed files, a hidden temporary name renamed once complete, or linked and removed where
// it cannot rename without replacing.
struct Writer {
    const char* what;
    bool without_tmpfile;
    bool without_rename_noreplace;
};
// Tests pick writers by position: [0] the unnamed file, [1] the renamed hidden temporary, [2] the
// linked-and-removed temporary.
constexpr Writer kWriters[] = {
    {"unnamed file", false, false}, {"named temporary", true, false}, {"named temporary, linked", true, true}};

// Sets the writer's seams for one scope.
struct Seams {
    // after_write, when given, is called by the writer with a byte count; the kill test compares
    // it with 1 MiB. Only one Seams can be in effect at a time, since all share the single global,
    // and the destructor restores the defaults.
    explicit Seams(const Writer& w, void (*after_write)(std::size_t) = nullptr) {
        internal::writer_seams = {after_write, w.without_tmpfile, w.without_rename_noreplace};
    }
    ~Seams() { internal::writer_seams = {}; }
};

// Writes three times into a folder two levels deep that does not exist yet. Each call has to
// create the parents, yield a distinct file holding the exact bytes and set mode 0600.
TEST(DownloadPersist, WritesExactBytesPrivatelyUnderNewFolders) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.what);
        const Seams seams(writer);
        TempDir tmp;
        const fs::path dir = tmp.path() / "a" / "b";
        std::string bytes = "%PDF-1.4\n";
        // The explicit length 10 is needed: the C-string constructor would stop at the leading NUL
        // and drop the rest.
        bytes += std::string("\0\xff\xfe binary", 10);
        std::vector<fs::path> paths;
        for (int i = 0; i < 3; ++i) {
            auto path = persist_bytes(bytes, "12345", 7, dir);
            ASSERT_TRUE(path) << path.error().message;
            paths.push_back(*path);
        }
        for (const fs::path& p : paths) {
            EXPECT_EQ(p.parent_path(), dir);
            std::smatch m;
            const std::string name = p.filename().string();
            ASSERT_TRUE(std::regex_match(name, m, kSavedName)) << name;
            EXPECT_EQ(m[1], "12345");
            EXPECT_EQ(m[2], "7");
            EXPECT_EQ(read_file(p), bytes);
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
        // Same reference and ordinal three times: three distinct files, and nothing else.
        EXPECT_EQ(TempDir::files_in(dir).size(), 3u);
    }
}

TEST(DownloadPersist, FailuresLeaveNothingBehind) {
    TempDir tmp;
    // A regular file where the folder should be.
    std::ofstream(tmp.path() / "file") << "x";
    // Creating the folder fails with ENOTDIR because a path component is a regular file. The
    // message appends the system error text.
    auto under_file = persist_bytes("x", "1", 0, tmp.path() / "file" / "sub");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(under_file.error().message, "failed to create attachments dir: Not a directory");

    // A link to nowhere is no folder to make.
    fs::create_directory_symlink(tmp.path() / "gone", tmp.path() / "dangling");
    // The link points at "gone". The call fails and the check below shows the link's target was
    // not created through it.
    auto dangling = persist_bytes("x", "1", 0, tmp.path() / "dangling");
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().message.starts_with("failed to create attachments dir: ")) << dangling.error().message;
    EXPECT_FALSE(fs::exists(tmp.path() / "gone"));

    // A reference that would place the file in another folder is refused.
    auto escaping = persist_bytes("x", "../../etc", 0, tmp.path() / "d");
    ASSERT_FALSE(escaping);
    EXPECT_TRUE(escaping.error().message.starts_with("failed to create temp file: "));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "d"));

    // Root ignores permission bits, so the read-only case only runs for other users.
    if (::geteuid() != 0) {
        const fs::path ro = tmp.path() / "ro";
        fs::create_directory(ro);
        // Read and search but no write: creating any entry inside fails with EACCES under every
        // writer.
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        for (const Writer& writer : kWriters) {
            const Seams seams(writer);
            auto denied = persist_bytes("x", "1", 0, ro);
            ASSERT_FALSE(denied) << writer.what;
            EXPECT_EQ(denied.error().message, "failed to create temp file: Permission denied") << writer.what;
        }
    }
}

// In a child process limited to 1000 bytes per file (with SIGXFSZ ignored, the write fails
// with EFBIG instead of killing the process): the failed write leaves no file.
TEST(DownloadPersist, FailedWriteRemovesTheFile) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.what);
        TempDir tmp;
        // Forking keeps the file size limit and the ignored SIGXFSZ away from the test runner.
        // Exit codes 10 to 13 name the step that went wrong in the child.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const Seams seams(writer);
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {1000, 1000};
            // _exit skips static destructors and atexit handlers, so the child never runs gtest's
            // teardown copied from the parent.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
            // 500 bytes fit under the 1000-byte limit. The 5000-byte write that follows fails
            // part-way with EFBIG.
            auto small = persist_bytes(std::string(500, 'a'), "1", 0, tmp.path());
            if (!small) ::_exit(11);
            auto big = persist_bytes(std::string(5000, 'b'), "1", 1, tmp.path());
            if (big) ::_exit(12);
            if (big.error().message != "failed to write temp file: File too large") ::_exit(13);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Only the first write (ordinal 0, 500 bytes of 'a') remains; no partial file of ordinal
        // 1.
        const auto files = tmp.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].filename().string().starts_with("citius-1-0-"));
        EXPECT_EQ(read_file(files[0]), std::string(500, 'a'));
    }
}

// A child process writes a large document and is killed (SIGKILL) once part of it is written,
// as when the window is closed during a sync; or it finishes.
TEST(DownloadPersist, AProcessKilledPartWayLeavesNoDocument) {
    struct Case {
        const Writer& writer;
        bool killed;
        std::size_t documents;  // files under a final name
        std::size_t hidden;     // hidden temporaries left behind
    };
    // Only writers [0] and [1] are covered. An unnamed file leaves nothing when killed. A named
    // temporary leaves one hidden file, never a final name.
    const Case cases[] = {
        {kWriters[0], true, 0, 0},
        {kWriters[0], false, 1, 0},
        // Without unnamed files a hidden temporary stays, but never a final name.
        {kWriters[1], true, 0, 1},
        {kWriters[1], false, 1, 0},
    };
    // 4 MiB of generated PDF bytes from seed 7, so the kill at 1 MiB lands well inside the write.
    const std::string bytes = fake_portal::case_pages::pdf_bytes(std::size_t{4} << 20, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.writer.what) + (c.killed ? ", killed" : ", finished"));
        TempDir tmp;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The unary + turns the captureless lambda into the plain function pointer Seams
            // takes, giving both arms of the conditional the same type.
            const Seams seams(c.writer, c.killed ? +[](std::size_t written) {
                if (written >= (std::size_t{1} << 20)) ::raise(SIGKILL);
            } : nullptr);
            ::_exit(persist_bytes(bytes, "1", 0, tmp.path()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::vector<fs::path> documents, hidden;
        for (const fs::path& f : tmp.files()) {
            const std::string name = f.filename().string();
            (name.starts_with(".") ? hidden : documents).push_back(f);
        }
        ASSERT_EQ(documents.size(), c.documents);
        EXPECT_EQ(hidden.size(), c.hidden);
        if (c.documents == 1) {
            EXPECT_TRUE(std::regex_match(documents[0].filename().string(), kSavedName));
            EXPECT_EQ(read_file(documents[0]), bytes);
            struct stat st {};
            ASSERT_EQ(::stat(documents[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

using fake_portal::FakePortal;
using fake_portal::Pairs;
using fake_portal::Response;
namespace pages = fake_portal::case_pages;

// Form name of the documents list, used both as __EVENTTARGET and as a posted field key.
constexpr std::string_view kDocs = "ucActoView$ucDocumentosAto$ddlDocumentos";

// Method and target of every request, in order, so a test can compare the whole request sequence
// at once.
std::vector<std::string> targets(const FakePortal& portal) {
    std::vector<std::string> out;
    for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// Request prefixes that tests complete with the w token. Post-backs go to the same popup URL as
// the first GET.
const std::string kPopup = "GET /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
const std::string kPost = "POST /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
const std::string kActo = "GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";

// Display name, ordinal and contents of a saved file; path, name pattern and mode are checked
// inside saved().
struct Saved {
    std::string name;
    std::uint32_t ordinal;
    std::string bytes;
    bool operator==(const Saved&) const = default;
};

// Checks each file's name, place and mode, and returns what a test compares.
std::vector<Saved> saved(const std::vector<DownloadedAttachment>& files, const fs::path& dir,
                         const std::string& reference) {
    std::vector<Saved> out;
    for (const auto& f : files) {
        EXPECT_EQ(f.path.parent_path(), dir);
        std::smatch m;
        const std::string name = f.path.filename().string();
        EXPECT_TRUE(std::regex_match(name, m, kSavedName)) << name;
        // m holds three entries only after a full match; the guard keeps a failed match from being
        // indexed.
        if (m.size() == 3) {
            EXPECT_EQ(m[1], reference);
            EXPECT_EQ(m[2], std::to_string(f.ordinal));
        }
        struct stat st {};
        EXPECT_EQ(::stat(f.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        out.push_back({f.name, f.ordinal, read_file(f.path)});
    }
    return out;
}

// The document gets a PDF reply built from seed. Its expected bytes are pdf_bytes with the same
// size and seed, so contents tell documents apart.
pages::ActoDocument doc(std::string label, int seed, std::size_t size = 3000) {
    return {std::move(label), pages::pdf(size, seed)};
}

// With neither select on the popup, the page is one document: it is named Documento, fetched with
// token A0D0 and saved unchanged despite its text/plain type.
TEST(DownloadWalk, SingleDocumentPopup) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "cache" / "citius";
    FakePortal portal;
    pages::Popup popup;
    // Served as plain text: saved unchanged, with the .pdf suffix all the same.
    Response text = Response::html("not a pdf \xFF\xFE", 200);
    text.content_type = "text/plain";
    popup.attachments = {{"ignored", {{"ignored", text}}}};
    popup.attachments_select = false;
    popup.documents_select = false;
    pages::serve_popup(portal, popup);
    auto client = portal.client();
    auto files = download_attachments(client, "AbC%2B==", "4242", dir);
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(saved(*files, dir, "4242"),
              (std::vector<Saved>{{"Documento", 0, "not a pdf \xFF\xFE"}}));
    EXPECT_EQ(targets(portal), (std::vector<std::string>{kPopup + "AbC%2B==", kActo + "A0D0"}));
}

// The walk gets the popup and fetches the first document. Each next document needs a post-back of
// the documents list, and each next attachment one of the attachment list, which lands on its
// first document. Ordinals run across attachments, 0 to 3.
TEST(DownloadWalk, TwoAttachmentsOfTwoDocuments) {
    TempDir tmp;
    FakePortal portal;
    pages::Popup popup;
    popup.attachments = {{"Requerimento", {doc("Peça", 1), doc("Anexo 1", 2)}},
                         {"Resposta", {doc("Contestação", 3), doc("Procuração", 4)}}};
    pages::serve_popup(portal, popup);
    auto client = portal.client();
    auto files = download_attachments(client, "W9", "77", tmp.path());
    ASSERT_TRUE(files) << files.error().message;
    const std::string d = " \u2014 ";
    EXPECT_EQ(saved(*files, tmp.path(), "77"),
              (std::vector<Saved>{{"Requerimento" + d + "Peça", 0, pages::pdf_bytes(3000, 1)},
                                  {"Requerimento" + d + "Anexo 1", 1, pages::pdf_bytes(3000, 2)},
                                  {"Resposta" + d + "Contestação", 2, pages::pdf_bytes(3000, 3)},
                                  {"Resposta" + d + "Procuração", 3, pages::pdf_bytes(3000, 4)}}));
    EXPECT_EQ(targets(portal),
              (std::vector<std::string>{kPopup + "W9", kActo + "A0D0", kPost + "W9", kActo + "A0D1",
                                        kPost + "W9", kActo + "A1D0", kPost + "W9",
                                        kActo + "A1D1"}));
    // Each post-back carries the hidden fields and the other select's value of the latest reply.
    const auto requests = portal.requests();
    // Post 1 (request 2) picks doc0-1 with lstAnexos still anx0, and the state VS0-0/EV0-0 comes
    // from the first popup reply.
    const Pairs choose_document = {
        {"__EVENTTARGET", std::string(kDocs)}, {"__EVENTARGUMENT", ""}, {"__LASTFOCUS", ""},
        {"__VIEWSTATE", "VS0-0"}, {"__VIEWSTATEGENERATOR", "GEN"}, {"__EVENTVALIDATION", "EV0-0"},
        {"lstAnexos", "anx0"}, {std::string(kDocs), "doc0-1"}};
    // Post 2 switches lstAnexos to anx1 but still sends doc0-1, the documents value from the reply
    // to post 1.
    const Pairs choose_attachment = {
        {"__EVENTTARGET", "lstAnexos"}, {"__EVENTARGUMENT", ""}, {"__LASTFOCUS", ""},
        {"__VIEWSTATE", "VS0-1"}, {"__VIEWSTATEGENERATOR", "GEN"}, {"__EVENTVALIDATION", "EV0-1"},
        {"lstAnexos", "anx1"}, {std::string(kDocs), "doc0-1"}};
    // Post 3 picks doc1-1 within anx1, with the state returned by post 2.
    const Pairs second_document = {
        {"__EVENTTARGET", std::string(kDocs)}, {"__EVENTARGUMENT", ""}, {"__LASTFOCUS", ""},
        {"__VIEWSTATE", "VS1-0"}, {"__VIEWSTATEGENERATOR", "GEN"}, {"__EVENTVALIDATION", "EV1-0"},
        {"lstAnexos", "anx1"}, {std::string(kDocs), "doc1-1"}};
    EXPECT_EQ(requests.at(2).form, choose_document);
    EXPECT_EQ(requests.at(4).form, choose_attachment);
    EXPECT_EQ(requests.at(6).form, second_document);
}

// The documents folder may be a link to a folder (kept on another disk): the sync saves every
// document through it, each way of writing, and names the files by the folder it was given.
TEST(DownloadWalk, SavesEveryDocumentThroughALinkedFolder) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.what);
        const Seams seams(writer);
        TempDir tmp;
        const fs::path disk = tmp.path() / "disk" / "documents";
        fs::create_directories(disk);
        fs::create_directories(tmp.path() / "cache");
        const fs::path dir = tmp.path() / "cache" / "citius";
        // dir is itself the link, and its parent already exists, so the writer has to save through
        // the link rather than create dir.
        fs::create_directory_symlink(disk, dir);
        FakePortal portal;
        pages::Popup popup;
        popup.attachments = {{"Requerimento", {doc("Peça", 1), doc("Anexo 1", 2)}}, {"Resposta", {doc("Contestação", 3)}}};
        pages::serve_popup(portal, popup);
        auto client = portal.client();
        auto files = download_attachments(client, "W9", "77", dir);
        ASSERT_TRUE(files) << files.error().message;
        const std::string d = " \u2014 ";
        // Resposta has one document, so its name stands alone, while Requerimento's two documents
        // are joined with its name.
        EXPECT_EQ(saved(*files, dir, "77"),
                  (std::vector<Saved>{{"Requerimento" + d + "Peça", 0, pages::pdf_bytes(3000, 1)},
                                      {"Requerimento" + d + "Anexo 1", 1, pages::pdf_bytes(3000, 2)},
                                      {"Resposta", 2, pages::pdf_bytes(3000, 3)}}));
        // The link is still a link afterwards, not replaced by a real folder.
        EXPECT_TRUE(fs::is_symlink(dir));
        std::size_t documents = 0;
        for (const fs::path& f : TempDir::files_in(disk)) documents += std::regex_match(f.filename().string(), kSavedName);
        EXPECT_EQ(documents, 3u);
        // Counting all entries, not just matching names, shows no temporary was left in the target
        // folder.
        EXPECT_EQ(TempDir::files_in(disk).size(), 3u);  // no temporary left
    }
}

TEST(DownloadWalk, DisplayNames) {
    struct Case {
        const char* what;
        std::vector<pages::Attachment> attachments;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"one attachment, three documents",
         {{"Anexo", {doc("D1", 1), doc("D2", 2), doc("D3", 3)}}}, {"D1", "D2", "D3"}},
        {"three attachments of one document",
         {{"A1", {doc("D", 1)}}, {"A2", {doc("D", 2)}}, {"A3", {doc("D", 3)}}}, {"A1", "A2", "A3"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        FakePortal portal;
        pages::Popup popup;
        popup.attachments = c.attachments;
        pages::serve_popup(portal, popup);
        auto client = portal.client();
        auto files = download_attachments(client, "W", "5", tmp.path());
        ASSERT_TRUE(files) << c.what << ": " << files.error().message;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < files->size(); ++i) {
            names.push_back((*files)[i].name);
            // Ordinals equal the position in the result.
            EXPECT_EQ((*files)[i].ordinal, i) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(tmp.files().size(), c.names.size()) << c.what;
    }
}

// Empty bodies, the error page (served as the body or by redirect) and a 404 are each skipped
// without failing the walk. Ordinals stay consecutive among saved files, so "ok last" gets 1.
TEST(DownloadWalk, DocumentsThatCannotBeSavedArePassedOver) {
    TempDir tmp;
    FakePortal portal;
    pages::serve_erro(portal);
    Response erro_body = Response::html(pages::erro_page());
    pages::Popup popup;
    popup.attachments = {{"Anexo",
                          {doc("ok first", 1),
                           {"empty", Response::html("", 200)},
                           {"error page", erro_body},
                           {"to Erro.aspx", Response::redirect(std::string(pages::kErroPath))},
                           {"missing", Response::html("gone", 404)},
                           doc("ok last", 2)}}};
    pages::serve_popup(portal, popup);
    auto client = portal.client();
    auto files = download_attachments(client, "W", "8", tmp.path());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(saved(*files, tmp.path(), "8"),
              (std::vector<Saved>{{"ok first", 0, pages::pdf_bytes(3000, 1)},
                                  {"ok last", 1, pages::pdf_bytes(3000, 2)}}));
    EXPECT_EQ(tmp.files().size(), 2u);
}

TEST(DownloadWalk, FailedPostBackKeepsTheSavedFiles) {
    TempDir tmp;
    FakePortal portal;
    pages::Popup popup;
    popup.attachments = {{"Anexo", {doc("D1", 1), doc("D2", 2), doc("D3", 3)}}};
    // Post 0 fetches D2 and post 1 fetches D3, so the broken reply comes after two files are
    // saved. The walk then fails with a Network error, and the tests check that D1 and D2 remain.
    popup.post_hook = [](int post, const fake_portal::Request&) -> std::optional<Response> {
        if (post == 1) return pages::broken_reply();
        return std::nullopt;
    };
    pages::serve_popup(portal, popup);
    auto client = portal.client();
    auto files = download_attachments(client, "W", "9", tmp.path());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code, CitiusErrorCode::Network);
    const auto left = tmp.files();
    ASSERT_EQ(left.size(), 2u);
    std::vector<std::string> contents{read_file(left[0]), read_file(left[1])};
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected{pages::pdf_bytes(3000, 1), pages::pdf_bytes(3000, 2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
}

TEST(DownloadWalk, PopupAndPostBackReplies) {
    struct Case {
        const char* what;
        std::optional<Response> popup_reply;  // replaces the popup's GET
        std::function<std::optional<Response>(int, const fake_portal::Request&)> hook;
        bool ok;
        std::vector<std::string> names;  // or the error message with {origin}
    };
    // Builds a hook that answers the error page to one chosen post-back, numbered as in the
    // comment on the cases.
    auto erro_on = [](int which) {
        return [which](int post, const fake_portal::Request&) -> std::optional<Response> {
            if (post == which) return Response::html(pages::erro_page());
            return std::nullopt;
        };
    };
    // A popup redirected to the error page is a success with no files, while a plain 500 is an
    // UnexpectedResponse naming the popup URL. An error page on a document post-back ends that
    // attachment only, and one on the attachment post-back ends the whole download with the saved
    // files kept.
    const Case cases[] = {
        {"popup redirects to the error page",
         Response::redirect(std::string(pages::kErroPath)), nullptr, true, {}},
        {"popup 500 that is no error page", Response::html("busy", 500), nullptr, false,
         {"DocHistoricoPopup returned HTTP 500 at {origin}"
          "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=W"}},
        // Posts: 0 = a2, 1 = a3, 2 = attachment B, 3 = b2.
        {"document post-back answers the error page: rest of A skipped, B follows", std::nullopt,
         erro_on(0), true, {"A \u2014 a1", "B \u2014 b1", "B \u2014 b2"}},
        {"attachment post-back answers the error page: download ends", std::nullopt,
         erro_on(2), true, {"A \u2014 a1", "A \u2014 a2", "A \u2014 a3"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        FakePortal portal;
        pages::serve_erro(portal);
        pages::Popup popup;
        popup.attachments = {{"A", {doc("a1", 1), doc("a2", 2), doc("a3", 5)}},
                             {"B", {doc("b1", 3), doc("b2", 4)}}};
        popup.post_hook = c.hook;
        pages::serve_popup(portal, popup);
        // Registered after serve_popup, this route replaces the popup's GET reply.
        if (c.popup_reply) portal.on("GET", std::string(pages::kPopupPath), *c.popup_reply);
        auto client = portal.client();
        auto files = download_attachments(client, "W", "1", tmp.path());
        ASSERT_EQ(files.has_value(), c.ok) << c.what;
        if (c.ok) {
            std::vector<std::string> names;
            for (const auto& f : *files) names.push_back(f.name);
            EXPECT_EQ(names, c.names) << c.what;
            EXPECT_EQ(tmp.files().size(), c.names.size()) << c.what;
        } else {
            std::string expected = c.names.at(0);
            // 8 is the length of "{origin}".
            expected.replace(expected.find("{origin}"), 8, portal.origin());
            EXPECT_EQ(files.error().code, CitiusErrorCode::UnexpectedResponse) << c.what;
            EXPECT_EQ(files.error().message, expected) << c.what;
        }
    }
}

TEST(DownloadActo, ErrorMessages) {
    struct Case {
        const char* what;
        Response reply;
        std::string message;
    };
    // Empty or non-2xx bodies report the status and byte count. The error page is recognised by
    // its text even among invalid UTF-8 bytes, and a redirect to Erro.aspx gives the same message.
    const Case cases[] = {
        {"empty 200", Response::html("", 200), "ActoProcessual returned HTTP 200 (0 bytes)"},
        {"403 with a body", Response::html("denied", 403), "ActoProcessual returned HTTP 403 (6 bytes)"},
        {"error page body", Response::html(pages::erro_page()), "ActoProcessual redirected to Erro.aspx"},
        {"error text among invalid bytes",
         Response::html("\xFF\xE0<p>\xC3N\xC3\xA3o foi poss\xC3\xADvel processar o pedido\xED\xA0"),
         "ActoProcessual redirected to Erro.aspx"},
        {"redirect to Erro.aspx", Response::redirect(std::string(pages::kErroPath)),
         "ActoProcessual redirected to Erro.aspx"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        FakePortal portal;
        pages::serve_erro(portal);
        portal.on("GET", std::string(pages::kActoPath), c.reply);
        auto client = portal.client();
        auto path = download_acto_pdf(client, "T", "1", tmp.path(), 0);
        ASSERT_FALSE(path) << c.what;
        EXPECT_EQ(path.error().code, CitiusErrorCode::UnexpectedResponse) << c.what;
        EXPECT_EQ(path.error().message, c.message) << c.what;
        EXPECT_TRUE(tmp.files().empty()) << c.what;
    }
}

// A document whose reply is cut (a gzip stream that stops early, a body shorter than its
// Content-Length) is a network error of the client, and nothing is saved.
TEST(DownloadActo, CutRepliesLeaveNoFile) {
    // Each kGzipCuts entry names a way to cut the gzip stream. The stall after half the bytes
    // leaves the body short of its Content-Length.
    const std::string document = pages::pdf_bytes(40000, 9);
    struct Case {
        const char* what;
        Response reply;
        std::string kind;
    };
    std::vector<Case> cases;
    for (auto [what, cut] : fake_portal::kGzipCuts) {
        Response r = Response::html(document);
        r.content_type = "application/pdf";
        r.gzip = true;
        r.gzip_cut = cut;
        cases.push_back({what, r, "error decoding response body"});
    }
    Response short_body = Response::html(document);
    short_body.content_type = "application/pdf";
    short_body.stall_after_bytes = document.size() / 2;
    cases.push_back({"body shorter than its Content-Length", short_body,
                     "request or response body error"});
    for (const Case& c : cases) {
        TempDir tmp;
        FakePortal portal;
        portal.on("GET", std::string(pages::kActoPath), c.reply);
        auto client = portal.client();
        auto path = download_acto_pdf(client, "T", "1", tmp.path(), 0);
        ASSERT_FALSE(path) << c.what;
        EXPECT_EQ(path.error().code, CitiusErrorCode::Network) << c.what;
        // The message wraps the client's error kind together with the full request URL, w=T
        // included.
        EXPECT_EQ(path.error().message, "network error: " + c.kind + " for url (" + portal.origin() +
                                            std::string(pages::kActoPath) + "?w=T)")
            << c.what;
        EXPECT_TRUE(tmp.files().empty()) << c.what;
    }
}

}  // namespace
}  // namespace citius::historico
