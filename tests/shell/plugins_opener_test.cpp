// The opener's commands against a stub system handler registered the desktop's way: a
// temporary XDG data and configuration home with a .desktop entry and a mimeapps.list that
// make a recording script the default for mailto, https, PDF files and folders.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/plugins/opener_commands.h"
#include "shell/testing.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::ScopeEntry;
using shell::ScopeLists;
using namespace shell::plugins;

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// What the stub handler opens: the two URL schemes, folders (for reveal) and one document
// type of each family open_path lets through.
constexpr const char* kHandled[] = {
    "x-scheme-handler/mailto", "x-scheme-handler/https", "inode/directory", "application/pdf",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/vnd.ms-excel",
    "text/plain", "text/csv", "image/png", "application/zip", "message/rfc822", "audio/ogg",
};

// Set up before main, so GIO reads these folders on first use.
struct Desktop {
    fs::path root;
    fs::path record;
    Desktop() {
        std::string t = (fs::temp_directory_path() / "orv-opener-XXXXXX").string();
        root = ::mkdtemp(t.data());
        record = root / "opened.txt";
        const fs::path script = root / "record.sh";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n", fs::perms(0755));
        std::string types, defaults;
        for (const char* t : kHandled) {
            types += std::string(t) + ";";
            defaults += std::string(t) + "=orv-test-handler.desktop\n";
        }
        write_file(root / "data/applications/orv-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script.string() +
                       " %u\nMimeType=" + types + "\n");
        write_file(root / "config/mimeapps.list", "[Default Applications]\n" + defaults);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // No session bus: reveal falls back to opening the folder.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }
    ~Desktop() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};
Desktop desktop;

std::vector<std::string> opened() {
    std::ifstream in(desktop.record);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits until the handler has recorded `count` lines.
std::vector<std::string> wait_opened(size_t count) {
    for (int i = 0; i < 1000; ++i) {
        auto lines = opened();
        if (lines.size() >= count) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return opened();
}

const fs::path kCache = desktop.root / "cache";
const fs::path kDocs = kCache / "case_documents";

ScopeLists opener_global() {
    return {{{"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}, {}};
}
ScopeLists caselaw_scope() { return {{{"url", "https://jurisprudencia.example.pt/*"}}, {}}; }
ScopeLists documents_scope() {
    return {{{"path", kDocs.string() + "/*"}, {"path", (kCache / "case_movement_attachments").string() + "/*"}}, {}};
}

std::unique_ptr<shell::testing::Harness> harness() {
    auto ctx = shell::testing::test_context();
    ctx.authority = [](std::string_view command, const shell::Caller& caller) {
        shell::Decision d;
        d.verdict = caller.window == "main" ? shell::Verdict::Granted : shell::Verdict::Refused;
        if (command == "plugin:opener|open_url") d.scopes.command.push_back(caselaw_scope());
        if (command == "plugin:opener|open_path") d.scopes.command.push_back(documents_scope());
        d.scopes.global = opener_global();
        return d;
    };
    shell::Paths p;
    p.home = desktop.root.string();
    p.cache = kCache.string();
    p.config = p.data = p.local_data = p.log = (desktop.root / "app").string();
    shell::Builder b;
    b.plugin(opener_with_commands());
    return std::make_unique<shell::testing::Harness>(std::move(b), std::move(ctx), p);
}

TEST(OpenerUrl, ScopesDecide) {
    shell::CallScopes granted{{caselaw_scope()}, opener_global()};
    shell::CallScopes only_caselaw{{caselaw_scope()}, std::nullopt};
    struct Case {
        const char* url;
        bool with_global;
        bool only_command_scope;
    };
    const Case cases[] = {
        {"mailto:ana@example.pt", true, false},
        {"tel:+351210000000", true, false},
        {"https://www.dgsi.pt/x?y=1", true, false},
        {"http://example.pt/", true, false},
        {"https://jurisprudencia.example.pt/acordao/1", true, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"ftp://example.pt/x", false, false},
        {"smb://server/share", false, false},
        {"mailtox:ana@example.pt", false, false},
        {"https://jurisprudencia.example.pt.evil.pt/", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opener_detail::scope_allows(granted, "url", c.url), c.with_global) << c.url;
        EXPECT_EQ(opener_detail::scope_allows(only_caselaw, "url", c.url), c.only_command_scope) << c.url;
    }
    // A deny entry wins over every allow entry.
    shell::CallScopes denied{{{{{"url", "https://*"}}, {{"url", "https://blocked.pt/*"}}}}, opener_global()};
    EXPECT_FALSE(opener_detail::scope_allows(denied, "url", "https://blocked.pt/a"));
    EXPECT_TRUE(opener_detail::scope_allows(denied, "url", "https://ok.pt/a"));
}

TEST(OpenerCommands, UrlsGoToTheSystemHandler) {
    auto h = harness();
    const size_t before = opened().size();
    const std::string mail = "mailto:ana@example.pt?subject=Processo%201";
    auto r = h->invoke("plugin:opener|open_url", Json{{"url", mail}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, nullptr);
    auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), mail);

    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"url", "file:///etc/passwd"}}, "the URL file:///etc/passwd is not allowed to be opened"},
        {Json{{"url", "not a url"}}, "\"not a url\" is not a valid URL"},
        {Json{{"url", 5}}, "invalid args `url` for command `open_url`: type must be string, but is number"},
        {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
    };
    for (const auto& [args, message] : refused) {
        EXPECT_EQ(h->invoke("plugin:opener|open_url", args).error(), message) << args.dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened().size(), before + 1);
}

TEST(OpenerCommands, OpenPathOpensDocumentsAndNeverPrograms) {
    write_file(kDocs / "acordao.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
    write_file(kDocs / "run.sh", "#!/bin/sh\necho hi\n");
    write_file(kDocs / "script", "#!/bin/sh\necho hi\n");
    write_file(kDocs / "tool.py", "print('hi')\n");
    write_file(kDocs / "launcher.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n");
    write_file(kDocs / "report.pdf", "%PDF-1.4\n", fs::perms(0755));
    fs::copy_file("/bin/true", kDocs / "peticao.pdf", fs::copy_options::overwrite_existing);
    fs::permissions(kDocs / "peticao.pdf", fs::perms(0644));
    write_file(desktop.root / "elsewhere/secret.pdf", "%PDF-1.4\n");
    write_file(kDocs / "sub/nested.pdf", "%PDF-1.4\n");
    std::error_code ec;
    fs::create_symlink(desktop.root / "elsewhere/secret.pdf", kDocs / "link.pdf", ec);

    auto h = harness();
    const size_t before = opened().size();
    auto ok = h->invoke("plugin:opener|open_path", Json{{"path", (kDocs / "acordao.pdf").string()}});
    ASSERT_TRUE(ok.ok) << ok.error();
    auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().ends_with("/case_documents/acordao.pdf")) << lines.back();

    const std::string d = kDocs.string();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {d + "/run.sh",
         "refusing to open " + d + "/run.sh: it is a program, script or desktop entry (application/x-shellscript), not a document"},
        {d + "/script",
         "refusing to open " + d + "/script: it is a program, script or desktop entry (application/x-shellscript), not a document"},
        {d + "/tool.py",
         "refusing to open " + d + "/tool.py: it is a program, script or desktop entry (text/x-python), not a document"},
        {d + "/launcher.desktop", "refusing to open " + d +
                                      "/launcher.desktop: it is a program, script or desktop entry (application/x-desktop), not a document"},
        {d + "/report.pdf", "refusing to open " + d + "/report.pdf: it is an executable file, not a document"},
        {desktop.root.string() + "/elsewhere/secret.pdf",
         "the path " + desktop.root.string() + "/elsewhere/secret.pdf is not allowed to be opened"},
        {d + "/../../elsewhere/secret.pdf", "the path " + d + "/../../elsewhere/secret.pdf is not allowed to be opened"},
        {d + "/link.pdf", "the path " + d + "/link.pdf is not allowed to be opened"},
        {d + "/sub/nested.pdf", "the path " + d + "/sub/nested.pdf is not allowed to be opened"},
        {d, "the path " + d + " is not allowed to be opened"},
        {"case_documents/acordao.pdf", "the path \"case_documents/acordao.pdf\" is not absolute"},
        {d + "/missing.pdf", "cannot open " + d + "/missing.pdf: No such file or directory"},
    };
    for (const auto& [path, message] : refused) {
        EXPECT_EQ(h->invoke("plugin:opener|open_path", Json{{"path", path}}).error(), message) << path;
    }
    // An ELF program named like a document: its content gives it away.
    EXPECT_TRUE(h->invoke("plugin:opener|open_path", Json{{"path", d + "/peticao.pdf"}})
                    .error()
                    .starts_with("refusing to open " + d + "/peticao.pdf: it is a program, script or desktop entry ("));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened().size(), before + 1);
}

// Only documents by extension, and only when the content agrees with the extension.
TEST(OpenerCommands, OpenPathTakesDocumentsWhoseContentAgreesWithTheirName) {
    std::string odt = std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/vnd.oasis.opendocument.text";
    std::string zip = std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + std::string(20, '\0') + "[Content_Types].xml";
    std::string ole("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    ole.resize(512, '\0');
    std::string ogg = "OggS" + std::string(24, '\0') + "\x01vorbis";
    const std::string pdf = "%PDF-1.4\n%%EOF\n";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string html = "<!DOCTYPE html><html><body><script>x()</script></body></html>\n";
    struct Case {
        const char* name;
        std::string content;
        const char* refusal;  // nullptr: opened
    };
    const std::vector<Case> cases = {
        {"acordao.pdf", pdf, nullptr},
        {"ACORDAO-MAIUSCULAS.PDF", pdf, nullptr},
        {"peca.odt", odt, nullptr},
        {"peca.docx", zip, nullptr},
        {"contas.xls", ole, nullptr},
        {"nota.txt", "Exmo. Senhor Juiz\n", nullptr},
        {"tabela.csv", "processo;data\n1/24;2024-01-01\n", nullptr},
        {"digitalizacao.png", png, nullptr},
        {"anexos.zip", zip, nullptr},
        {"mensagem.eml", "From: a@example.pt\nTo: b@example.pt\nSubject: x\n\ncorpo\n", nullptr},
        {"gravacao.ogg", ogg, nullptr},
        {"pagina.html", html, "it is a .html file"},
        {"desenho.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", "it is a .svg file"},
        {"documento.ps", "%!PS-Adobe-3.0\n", "it is a .ps file"},
        {"disco.iso", std::string(4096, '\0'), "it is a .iso file"},
        {"disco.img", std::string(4096, '\0'), "it is a .img file"},
        {"aplicacao.snap", "hsqs", "it is a .snap file"},
        {"extensao.xpi", zip, "it is a .xpi file"},
        {"sem-extensao", pdf, "it is a file without an extension"},
        {"nota.txt.", pdf, "it is a file without an extension"},
        {"falso.pdf", html, "it is text/html content in a .pdf file"},
        {"falso.txt", html, "it is text/html content in a .txt file"},
        {"falso.csv", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", "it is image/svg+xml content in a .csv file"},
        {"falso.zip", "%!PS-Adobe-3.0\n", "it is application/postscript content in a .zip file"},
        {"falso.docx", pdf, "it is application/pdf content in a .docx file"},
        {"binario.txt", std::string("\0\1\2\3", 4), "it is application/octet-stream content in a .txt file"},
    };
    auto h = harness();
    std::size_t expected = opened().size();
    for (const auto& c : cases) {
        const std::string path = (kDocs / c.name).string();
        write_file(path, c.content);
        auto r = h->invoke("plugin:opener|open_path", Json{{"path", path}});
        if (c.refusal == nullptr) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.error();
            if (r.ok) {
                EXPECT_TRUE(wait_opened(++expected).back().ends_with(c.name)) << c.name;
            }
        } else {
            EXPECT_EQ(r.error(), "refusing to open " + path + ": " + c.refusal + ", not a document") << c.name;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened().size(), expected);
}

// A NUL cuts a C string short: "/etc\0/x" must not act on /etc.
TEST(OpenerCommands, PathsWithANulAreRefusedBeforeAnythingIsDone) {
    write_file(kDocs / "acordao.pdf", "%PDF-1.4\n");
    auto h = harness();
    const std::size_t before = opened().size();
    const std::string with_nul = std::string("/etc\0/x", 7);
    const std::string doc_nul = (kDocs / "acordao.pdf").string() + std::string("\0.txt", 5);
    for (const char* cmd : {"plugin:opener|reveal_item_in_dir", "plugin:opener|open_path"}) {
        for (const auto& p : {with_nul, doc_nul}) {
            EXPECT_EQ(h->invoke(cmd, Json{{"path", p}}).error(), "invalid path: it holds a NUL character") << cmd;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened().size(), before);
}

TEST(OpenerCommands, RevealFallsBackToTheContainingFolder) {
    write_file(kDocs / "acordao.pdf", "%PDF-1.4\n");
    auto h = harness();
    const size_t before = opened().size();
    auto r = h->invoke("plugin:opener|reveal_item_in_dir", Json{{"path", (kDocs / "acordao.pdf").string()}});
    ASSERT_TRUE(r.ok) << r.error();
    auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().ends_with("/cache/case_documents")) << lines.back();

    EXPECT_EQ(h->invoke("plugin:opener|reveal_item_in_dir", Json{{"path", (kDocs / "nothing.pdf").string()}}).error(),
              "cannot reveal " + (kDocs / "nothing.pdf").string() + ": No such file or directory");
}

TEST(OpenerCommands, ProgramsOnDiskAreRecognised) {
    for (const char* p : {"/bin/sh", "/usr/bin/env"}) {
        const int fd = ::open(p, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << p;
        auto r = opener_detail::check_document(fs::path(p).filename().string(), fd);
        ::close(fd);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->refusal.empty()) << p;
    }
}

TEST(OpenerGlobs, PathStarStaysInOneSegment) {
    EXPECT_TRUE(opener_detail::path_glob("/c/docs/*", "/c/docs/a.pdf"));
    EXPECT_FALSE(opener_detail::path_glob("/c/docs/*", "/c/docs/sub/a.pdf"));
    EXPECT_FALSE(opener_detail::path_glob("/c/docs/*", "/c/docs"));
    EXPECT_FALSE(opener_detail::path_glob("/c/*/a.pdf", "/c/x/y/a.pdf"));
    EXPECT_TRUE(opener_detail::path_glob("/c/*/a.pdf", "/c/x/a.pdf"));
    EXPECT_TRUE(opener_detail::url_glob("https://*", "https://h/p/q"));
}

}  // namespace
