// The opener's commands against stub system handlers registered the desktop's way: a
// temporary XDG data and configuration home with one .desktop entry for each type below and a
// mimeapps.list that makes it the default, each running a script that records the type it was
// chosen for and what it was given. Besides: the ZIP directory reader and the private copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/core.h"
#include "shell/plugins/opener_commands.h"
#include "shell/plugins/private_copy.h"
#include "shell/plugins/zip_directory.h"
#include "shell/testing.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::ScopeEntry;
using shell::ScopeLists;
using namespace shell::plugins;

// Writes the file first and sets its mode afterwards. This gives the handler script its execute
// bit and lets a document be given one, as report.pdf is at 0755.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kOdt = "application/vnd.oasis.opendocument.text";

// What the stub handlers open: the two URL schemes, folders (for reveal) and one document
// type of each family open_path lets through.
constexpr const char* kHandled[] = {
    "x-scheme-handler/mailto", "x-scheme-handler/https", "inode/directory", "application/pdf", kOdt, kDocx, kXlsx,
    "application/vnd.ms-excel", "application/msword", "text/plain", "text/csv", "image/png", "image/tiff",
    "application/zip", "message/rfc822", "audio/ogg",
};

// Set up before main, so GIO reads these folders on first use. The private copies go to the
// runtime folder here.
struct Desktop {
    // The canonical temporary folder that holds everything the desktop stub creates.
    fs::path root;
    // The file to which each handler launch appends one line.
    fs::path record;
    // The owner-only folder exported as XDG_RUNTIME_DIR, under which the private copies are made.
    fs::path runtime;
    Desktop() {
        std::string t = (fs::temp_directory_path() / "orv-opener-XXXXXX").string();
        // The path is made canonical so that paths compared later, such as handed copies and
        // runtime prefixes, match their resolved forms.
        root = fs::canonical(::mkdtemp(t.data()));
        record = root / "opened.txt";
        const fs::path script = root / "record.sh";
        // One line a launch: the type the handler is registered for, and what it was given.
        write_file(script, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" + record.string() + "'\n", fs::perms(0755));
        std::string defaults;
        int n = 0;
        for (const char* t : kHandled) {
            const std::string entry = "orv-test-handler-" + std::to_string(++n) + ".desktop";
            write_file(root / "data/applications" / entry, "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" +
                                                              script.string() + " " + t + " %u\nMimeType=" + t + ";\n");
            // This line in mimeapps.list makes the entry just written the default handler for t.
            defaults += std::string(t) + "=" + entry + "\n";
        }
        write_file(root / "config/mimeapps.list", "[Default Applications]\n" + defaults);
        runtime = root / "runtime";
        fs::create_directories(runtime);
        // The folder is owner-only. choose_base accepts it as a base in the first of its cases.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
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
// A global, so it is built before main and before any GIO lookup. It is defined earlier in this
// file than kPrivate and kCache, which read its fields, so it is initialised first.
Desktop desktop;

// Reads the whole record on every call. A missing record yields an empty list, which is the count
// before anything has been launched.
std::vector<std::string> opened() {
    std::ifstream in(desktop.record);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits until the handler has recorded `count` lines.
std::vector<std::string> wait_opened(size_t count) {
    // Polls up to 1000 times at 10 ms each, about 10 s in all. If fewer lines have arrived it
    // still returns what is there, so the caller's size assertion reports the shortfall.
    for (int i = 0; i < 1000; ++i) {
        auto lines = opened();
        if (lines.size() >= count) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return opened();
}

// A recorded launch: the type its handler was chosen for, and the file it was given.
struct Opened {
    std::string type;
    fs::path file;
};
// Splits the line at its first space. The type holds no space, but the file may, as "acórdão
// 1.pdf" would. A line without a space gives an empty file.
Opened parse_opened(const std::string& line) {
    const auto space = line.find(' ');
    Opened o{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)};
    // The handler receives %u, which can be a file URI. GLib turns it into a local path so the
    // tests can compare names and read the copy.
    if (o.file.string().starts_with("file://")) {
        gchar* p = g_filename_from_uri(o.file.c_str(), nullptr, nullptr);
        o.file = p != nullptr ? p : "";
        g_free(p);
    }
    return o;
}

// Where this process's private copies go.
const fs::path kPrivate = desktop.runtime / "pt.orvanta.desktop";

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A ZIP archive of the entries given, each stored or (for `deflated`) marked as compressed, with
// an extra field in its local header when one is given; checksums are left at zero, which
// nothing here reads.
struct ZipEntry {
    std::string name, data;
    bool deflated = false;
    std::string extra = {};
};
// Builds the archive in one pass. Each entry's local header and data go to out, while its central
// directory entry collects in dir. dir is appended after the data, followed by the end record.
// Compressed and uncompressed sizes are always equal, because no data is ever compressed.
std::string zip_of(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    // Appends the low `bytes` bytes of v, least significant first; for example, v=20 with bytes=2
    // appends 0x14 then 0x00.
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string out, dir;
    for (const auto& e : entries) {
        // The offset of this entry's local header. Its directory entry records it so that a reader
        // can find the entry.
        const auto at = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const auto name = static_cast<std::uint32_t>(e.name.size());
        const std::uint32_t method = e.deflated ? 8 : 0;
        // Local header: a signature, then version, flags and method, then a zero time and date,
        // then a zero checksum.
        le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, method, 2), le(out, 0, 4), le(out, 0, 4);
        le(out, size, 4), le(out, size, 4), le(out, name, 2), le(out, static_cast<std::uint32_t>(e.extra.size()), 2);
        // The extra field goes only into the local header. The directory entry's extra length
        // stays zero, so only a reader that looks at the local header sees it.
        out += e.name + e.extra + e.data;
        // Directory entry: the same method and sizes, zero for every other field, and then the
        // local header's offset.
        le(dir, 0x02014b50, 4), le(dir, 20, 2), le(dir, 20, 2), le(dir, 0, 2), le(dir, method, 2), le(dir, 0, 4);
        le(dir, 0, 4), le(dir, size, 4), le(dir, size, 4), le(dir, name, 2), le(dir, 0, 2), le(dir, 0, 2);
        le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 4), le(dir, at, 4);
        dir += e.name;
    }
    // The directory begins right after the last entry's data. For an empty archive that is offset
    // 0.
    const auto dir_at = static_cast<std::uint32_t>(out.size());
    const auto n = static_cast<std::uint32_t>(entries.size());
    out += dir;
    // End record: the entry count twice, then the directory's size and offset, then the comment
    // length.
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, n, 2), le(out, n, 2);
    le(out, static_cast<std::uint32_t>(dir.size()), 4), le(out, dir_at, 4), le(out, static_cast<std::uint32_t>(comment.size()), 2);
    // The comment comes after the end record. A reader therefore has to search backwards for that
    // record rather than read it at a fixed distance from the end.
    return out + comment;
}

const std::string kPdf = "%PDF-1.4\n%%EOF\n";
const std::string kHtml = "<!DOCTYPE html><html><body><script>x()</script></body></html>\n";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
// mimetype is the first entry and is stored, which is the only case in which the ZIP reader
// reports it.
std::string odt_bytes() { return zip_of({{"mimetype", kOdt}, {"content.xml", "<office:document-content/>"}}); }
std::string docx_bytes() {
    // Has no mimetype entry, so an Office Open XML package can only be identified from entry names
    // such as word/document.xml.
    return zip_of({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"word/document.xml", "<w:document/>"}});
}

// The harness's cache folder. documents_scope allows only the direct children of case_documents
// and case_movement_attachments inside it.
const fs::path kCache = desktop.root / "cache";
const fs::path kDocs = kCache / "case_documents";

// The global allow list covers mailto, tel, http and https URLs. Its deny list is empty.
ScopeLists opener_global() {
    return {{{"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}, {}};
}
ScopeLists caselaw_scope() { return {{{"url", "https://jurisprudencia.example.pt/*"}}, {}}; }
ScopeLists documents_scope() {
    return {{{"path", kDocs.string() + "/*"}, {"path", (kCache / "case_movement_attachments").string() + "/*"}}, {}};
}

std::unique_ptr<shell::testing::Harness> harness() {
    auto ctx = shell::testing::test_context();
    // A call is granted only when its caller's window is "main". open_url and open_path each get
    // their own command scope as well as the global one.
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
    // Every other application folder points into root/app, apart from the cache, which holds the
    // documents.
    p.config = p.data = p.local_data = p.log = (desktop.root / "app").string();
    shell::Builder b;
    b.plugin(opener_with_commands());
    return std::make_unique<shell::testing::Harness>(std::move(b), std::move(ctx), p);
}

TEST(OpenerUrl, ScopesDecide) {
    // granted joins the command scope with the global one. only_caselaw has no global scope at
    // all.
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
    // The record is shared by every test in the process and only grows, so each test counts from
    // where it found it.
    const size_t before = opened().size();
    const std::string mail = "mailto:ana@example.pt?subject=Processo%201";
    auto r = h->invoke("plugin:opener|open_url", Json{{"url", mail}});
    ASSERT_TRUE(r.ok) << r.error();
    // Success returns null, with nothing to report back.
    EXPECT_EQ(r.value, nullptr);
    auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    // The mailto handler received the URL unchanged, query included.
    EXPECT_EQ(lines.back(), "x-scheme-handler/mailto " + mail);

    // Each refusal returns an exact message. A wrongly typed or missing argument is rejected with
    // the argument error before any URL check runs.
    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"url", "file:///etc/passwd"}}, "the URL file:///etc/passwd is not allowed to be opened"},
        {Json{{"url", "not a url"}}, "\"not a url\" is not a valid URL"},
        {Json{{"url", 5}}, "invalid args `url` for command `open_url`: type must be string, but is number"},
        {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
    };
    for (const auto& [args, message] : refused) {
        EXPECT_EQ(h->invoke("plugin:opener|open_url", args).error(), message) << args.dump();
    }
    // None of the refusals launches anything. The pause gives a stray launch time to reach the
    // record before the count is taken.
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
    // A real program copied under a document's name with mode 0644. Neither its name nor its mode
    // gives it away, so only its content can.
    fs::copy_file("/bin/true", kDocs / "peticao.pdf", fs::copy_options::overwrite_existing);
    fs::permissions(kDocs / "peticao.pdf", fs::perms(0644));
    write_file(desktop.root / "elsewhere/secret.pdf", "%PDF-1.4\n");
    write_file(kDocs / "sub/nested.pdf", "%PDF-1.4\n");
    write_file(kDocs / "huge.pdf", "%PDF-1.4\n");
    // One byte past the 1 GiB limit quoted in the refusal: 1073741824 + 1.
    fs::resize_file(kDocs / "huge.pdf", (std::uintmax_t{1} << 30) + 1);  // sparse: nothing on the disk
    std::error_code ec;
    // ec absorbs any failure. The link points outside the allowed folder, and open_path has to
    // refuse it.
    fs::create_symlink(desktop.root / "elsewhere/secret.pdf", kDocs / "link.pdf", ec);

    auto h = harness();
    const size_t before = opened().size();
    auto ok = h->invoke("plugin:opener|open_path", Json{{"path", (kDocs / "acordao.pdf").string()}});
    ASSERT_TRUE(ok.ok) << ok.error();
    auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    const Opened o = parse_opened(lines.back());
    EXPECT_EQ(o.type, "application/pdf");
    EXPECT_EQ(o.file.filename(), "acordao.pdf");
    // The handler was given a private copy under kPrivate, not the file in kDocs.
    EXPECT_TRUE(o.file.string().starts_with(kPrivate.string() + "/")) << o.file;

    const std::string d = kDocs.string();
    // Each of these paths gets exactly one refusal. Paths outside the scope, traversal through ..,
    // a symlink leaving the folder, a nested file and the folder itself are all refused by scope,
    // with no other error.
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
        {d + "/huge.pdf", "refusing to open " + d +
                              "/huge.pdf: it is larger than 1073741824 bytes (1 GiB), the most a document handed to "
                              "the desktop may have"},
    };
    // The paths are tried in order on one harness. Only the count check after the pause shows that
    // none of them launched a handler.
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

// Opens each case's file, or must refuse it; an opened one is handed on as a copy named
// `handed` (empty: its own name) to the handler of `type`.
struct DocCase {
    const char* name;
    std::string content;
    const char* type;     // nullptr: refused
    const char* refusal;  // or the name it is handed on under, when opened and not its own
};
// Every case runs on one harness. expected goes up by one only for a case that opens, so a refused
// case must add no line to the record, and a failed open does not push later waits out of step.
void open_each(const std::vector<DocCase>& cases) {
    auto h = harness();
    std::size_t expected = opened().size();
    for (const auto& c : cases) {
        const std::string path = (kDocs / c.name).string();
        write_file(path, c.content);
        auto r = h->invoke("plugin:opener|open_path", Json{{"path", path}});
        if (c.type != nullptr) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.error();
            if (!r.ok) continue;
            // The newest line belongs to this case, because cases run one at a time and each waits
            // for its own line.
            const auto lines = wait_opened(++expected);
            ASSERT_EQ(lines.size(), expected) << c.name;
            const Opened o = parse_opened(lines.back());
            EXPECT_EQ(o.type, c.type) << c.name;
            // An opened case keeps its own name unless the refusal field gives the name it is
            // handed on under, as with falso.docx handed on as falso.pdf.
            EXPECT_EQ(o.file.filename(), c.refusal != nullptr ? c.refusal : c.name) << c.name;
            // The handed copy holds exactly the bytes that were written.
            EXPECT_EQ(read_all(o.file), c.content) << c.name;
        } else {
            // A refusal is reported as "refusing to open <path>: <reason>, not a document".
            EXPECT_EQ(r.error(), "refusing to open " + path + ": " + c.refusal + ", not a document") << c.name;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After a pause, the record must show no launches beyond those counted.
    EXPECT_EQ(opened().size(), expected);
}

// Only documents by extension, and only when the content is a document.
TEST(OpenerCommands, OpenPathTakesDocumentsWhoseContentAgreesWithTheirName) {
    std::string odt = std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/vnd.oasis.opendocument.text";
    std::string zip = std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + std::string(20, '\0') + "[Content_Types].xml";
    std::string ole("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    ole.resize(512, '\0');
    std::string ogg = "OggS" + std::string(24, '\0') + "\x01vorbis";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Each case gives a name, its content, the type whose handler must receive it (null when
    // refused), and either the handed name or the refusal text.
    open_each({
        {"acordao.pdf", kPdf, "application/pdf", nullptr},
        {"ACORDAO-MAIUSCULAS.PDF", kPdf, "application/pdf", nullptr},
        {"peca.odt", odt, kOdt, nullptr},
        {"peca.docx", zip, kDocx, nullptr},
        {"contas.xls", ole, "application/vnd.ms-excel", nullptr},
        {"nota.txt", "Exmo. Senhor Juiz\n", "text/plain", nullptr},
        {"tabela.csv", "processo;data\n1/24;2024-01-01\n", "text/csv", nullptr},
        {"digitalizacao.png", png, "image/png", nullptr},
        {"anexos.zip", zip, "application/zip", nullptr},
        {"mensagem.eml", "From: a@example.pt\nTo: b@example.pt\nSubject: x\n\ncorpo\n", "message/rfc822", nullptr},
        {"gravacao.ogg", ogg, "audio/ogg", nullptr},
        // Named as one document, made as another: opened as what it is made of.
        {"falso.docx", kPdf, "application/pdf", "falso.pdf"},
        {"pagina.html", kHtml, nullptr, "it is a .html file"},
        {"desenho.svg", kSvg, nullptr, "it is a .svg file"},
        {"documento.ps", "%!PS-Adobe-3.0\n", nullptr, "it is a .ps file"},
        {"disco.iso", std::string(4096, '\0'), nullptr, "it is a .iso file"},
        {"disco.img", std::string(4096, '\0'), nullptr, "it is a .img file"},
        {"aplicacao.snap", "hsqs", nullptr, "it is a .snap file"},
        {"extensao.xpi", zip, nullptr, "it is a .xpi file"},
        {"sem-extensao", kPdf, nullptr, "it is a file without an extension"},
        {"nota.txt.", kPdf, nullptr, "it is a file without an extension"},
        {"falso.pdf", kHtml, nullptr, "it is text/html content in a .pdf file"},
        {"falso.txt", kHtml, nullptr, "it is text/html content in a .txt file"},
        {"falso.csv", kSvg, nullptr, "it is image/svg+xml content in a .csv file"},
        {"falso.zip", "%!PS-Adobe-3.0\n", nullptr, "it is application/postscript content in a .zip file"},
        {"binario.txt", std::string("\0\1\2\3", 4), nullptr, "it is application/octet-stream content in a .txt file"},
    });
}

// The portal's documents are all saved as ".pdf", whatever they are: each opens with the
// application for what it is made of, under that document's extension; what is no document
// stays refused.
TEST(OpenerCommands, OpenPathOpensWhatADocumentNamedPdfIsMadeOf) {
    std::string ole("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    ole.resize(512, '\0');
    const std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16);
    // A detached CMS signature (DER): the type database knows it only by its name.
    const std::string p7s("\x30\x82\x05\x1a\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x82\x05\x0b", 19);
    // Every file here is named .pdf. An opened one is handed on under the extension of the type
    // found in it; for example, doc-2.pdf holding TIFF bytes is handed on as doc-2.tif.
    open_each({
        {"doc-1.pdf", zip_of({{"despacho.pdf", kPdf}, {"anexo.txt", "x"}}), "application/zip", "doc-1.zip"},
        {"doc-2.pdf", std::string("II*\0\x08\0\0\0\0\0", 10), "image/tiff", "doc-2.tif"},
        {"doc-3.pdf", "Exmo. Senhor Juiz de Direito\n", "text/plain", "doc-3.txt"},
        {"doc-4.pdf", docx_bytes(), kDocx, "doc-4.docx"},
        {"doc-5.pdf", odt_bytes(), kOdt, "doc-5.odt"},
        // Its type where the type database's magic does not look for it, after an extra field.
        {"doc-15.pdf", zip_of({{"mimetype", kOdt, false, std::string("\x55\x54\x05\0\x03\0\0\0\0", 9)}, {"content.xml", "<x/>"}}),
         kOdt, "doc-15.odt"},
        {"doc-6.pdf", zip_of({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}), kXlsx, "doc-6.xlsx"},
        {"doc-7.pdf", ole, "application/msword", "doc-7.doc"},
        // An archive that names a type no row has is an archive.
        {"doc-8.pdf", zip_of({{"mimetype", "application/x-desktop"}, {"a", "b"}}), "application/zip", "doc-8.zip"},
        {"doc-9.pdf", kHtml, nullptr, "it is text/html content in a .pdf file"},
        {"doc-10.pdf", kSvg, nullptr, "it is image/svg+xml content in a .pdf file"},
        {"doc-11.pdf", "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n", nullptr,
         "it is a program, script or desktop entry (application/x-desktop)"},
        {"doc-12.pdf", elf, nullptr, "it is a program, script or desktop entry (application/x-executable)"},
        {"doc-13.pdf", "<?xml version=\"1.0\"?><processo/>\n", nullptr, "it is application/xml content in a .pdf file"},
        {"doc-14.pdf", p7s, nullptr, "it is application/octet-stream content in a .pdf file"},
    });
}

// What the desktop gets is a copy the page cannot reach: outside the per-user folders, read-only,
// with the bytes that were checked, whatever takes the page's file's name afterwards; the
// copies go when the application exits.
TEST(OpenerCommands, OpenPathHandsOnAPrivateCopy) {
    write_file(kDocs / "peticao.pdf", kPdf);
    write_file(kDocs / "pagina.html", kHtml);
    auto h = harness();
    const size_t before = opened().size();
    // The HTML file is renamed over the PDF after open_path returns. The handler must still
    // receive the PDF bytes, because the copy is made from the file that was checked.
    ASSERT_TRUE(h->invoke("plugin:opener|open_path", Json{{"path", (kDocs / "peticao.pdf").string()}}).ok);
    fs::rename(kDocs / "pagina.html", kDocs / "peticao.pdf");
    const auto lines = wait_opened(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    const Opened o = parse_opened(lines.back());
    EXPECT_EQ(read_all(o.file), kPdf);
    // The copy is readable only by its owner, and the folder holding it is owner-only.
    EXPECT_EQ(fs::status(o.file).permissions(), fs::perms::owner_read);
    EXPECT_EQ(fs::status(o.file.parent_path()).permissions(), fs::perms::owner_all);
    // Each copy sits in a folder of its own, and that folder sits in a per-process folder directly
    // under kPrivate.
    const fs::path folder = o.file.parent_path().parent_path();
    EXPECT_EQ(folder.parent_path(), kPrivate);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

    h->handle().core()->exiting();  // what the window does once its loop has ended
    // Once exiting() has been called, that per-process folder and everything in it are gone.
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// A NUL cuts a C string short: "/etc\0/x" must not act on /etc.
TEST(OpenerCommands, PathsWithANulAreRefusedBeforeAnythingIsDone) {
    write_file(kDocs / "acordao.pdf", "%PDF-1.4\n");
    auto h = harness();
    const std::size_t before = opened().size();
    // The length form keeps the NUL and the bytes after it, giving a 7-byte string.
    const std::string with_nul = std::string("/etc\0/x", 7);
    // A real, allowed document's path followed by a NUL and ".txt". Cut at the NUL, it would name
    // the allowed file.
    const std::string doc_nul = (kDocs / "acordao.pdf").string() + std::string("\0.txt", 5);
    // Both commands fail with the same NUL message for both paths, and no launch follows.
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
    // With no session bus, reveal hands the containing folder to the handler rather than the file
    // itself.
    EXPECT_TRUE(lines.back().ends_with("/cache/case_documents")) << lines.back();
    // The folder handler, chosen by type.
    EXPECT_EQ(parse_opened(lines.back()).type, "inode/directory");

    // A missing file fails at once, with the system's error text.
    EXPECT_EQ(h->invoke("plugin:opener|reveal_item_in_dir", Json{{"path", (kDocs / "nothing.pdf").string()}}).error(),
              "cannot reveal " + (kDocs / "nothing.pdf").string() + ": No such file or directory");
}

// check_document succeeds on real system programs but returns a non-empty refusal for each of
// them.
TEST(OpenerCommands, ProgramsOnDiskAreRecognised) {
    for (const char* p : {"/bin/sh", "/usr/bin/env"}) {
        const int fd = ::open(p, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << p;
        // check_document takes a name and an open descriptor, and judges the content read from
        // that descriptor.
        auto r = opener_detail::check_document(fs::path(p).filename().string(), fd);
        ::close(fd);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->refusal.empty()) << p;
    }
}

// The archive's own account of itself, read through a descriptor.
TEST(ZipDirectory, ReadsTheNamesAndAStoredFirstMimetype) {
    const std::string odt = odt_bytes();
    const std::string docx = docx_bytes();
    // The end record's fields, counted from the end of an archive without a comment.
    std::string cut = docx;
    cut[cut.size() - 12] = '\x04';  // four entries, of the three there are
    std::string far = docx;
    far[far.size() - 3] = '\x7f';  // the directory's offset, past the end
    std::vector<ZipEntry> many;
    // 1100 names of about 1003 bytes each come to more than 1100000 bytes of names alone, well
    // over 1 MiB (1048576).
    for (int i = 0; i < 1100; ++i) many.push_back({std::to_string(i) + std::string(1000, 'n'), ""});
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> mimetype;
        std::vector<std::string> names;
        const char* error = nullptr;
    };
    // mimetype is reported only when it is the first entry and stored. Names are listed in
    // directory order, and each broken archive returns an error message instead.
    const std::vector<Case> cases = {
        {"an OpenDocument", odt, std::string(kOdt), {"mimetype", "content.xml"}},
        {"an Office Open XML package", docx, std::nullopt, {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}},
        {"with a comment after the directory", zip_of({{"mimetype", kOdt}}, "made by hand"), std::string(kOdt), {"mimetype"}},
        {"a compressed mimetype", zip_of({{"mimetype", kOdt, true}}), std::nullopt, {"mimetype"}},
        {"a mimetype that is not the first entry", zip_of({{"a.xml", "x"}, {"mimetype", kOdt}}), std::nullopt,
         {"a.xml", "mimetype"}},
        {"an empty archive", zip_of({}), std::nullopt, {}},
        {"no archive", kHtml, std::nullopt, {}, "it has no end of central directory record"},
        {"too short", "PK", std::nullopt, {}, "it is too short for a ZIP archive"},
        {"a directory cut short", cut, std::nullopt, {}, "its central directory is cut short"},
        {"a directory past the end", far, std::nullopt, {}, "its central directory lies outside the file"},
        {"a directory of more than 1 MiB", zip_of(many), std::nullopt, {}, "its central directory is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case and read through a new descriptor.
        const fs::path f = desktop.root / "archive.zip";
        write_file(f, c.bytes);
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto d = zip::read_directory(fd);
        ::close(fd);
        if (c.error != nullptr) {
            ASSERT_FALSE(d) << c.what;
            EXPECT_EQ(d.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(d) << c.what << ": " << d.error();
        EXPECT_EQ(d->mimetype, c.mimetype) << c.what;
        EXPECT_EQ(d->names, c.names) << c.what;
    }
}

// A copy is of the open file, not of whatever has its name by the time it is made.
TEST(PrivateCopies, CopiesTheOpenFileIntoAFolderOfItsOwn) {
    write_file(desktop.root / "work/doc.pdf", kPdf);
    write_file(desktop.root / "work/page.html", kHtml);
    const int fd = ::open((desktop.root / "work/doc.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char skip[4];
    // Reads 4 bytes so the descriptor's offset is no longer 0 before any copy is made.
    ASSERT_EQ(::read(fd, skip, sizeof skip), 4);  // the copy starts at the file's start, not at its offset
    // The file is renamed over after fd was opened. The copies must still hold the PDF, because fd
    // refers to the original file.
    fs::rename(desktop.root / "work/page.html", desktop.root / "work/doc.pdf");

    // desktop.root contains the runtime folder and is on the avoid list, so the copies are made
    // under the temporary folder.
    PrivateCopies copies("pt.orvanta.test", {desktop.root.string()});
    auto a = copies.make(fd, "doc.pdf");
    // Two copies of the same file get different paths, each in a folder of its own.
    auto b = copies.make(fd, "doc.pdf");
    // No more than the limit is copied, however large the file is or grows.
    EXPECT_TRUE(copies.make(fd, "doc.pdf", kPdf.size()).has_value());
    auto over = copies.make(fd, "doc.pdf", kPdf.size() - 1);
    ::close(fd);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().ends_with(": File too large")) << over.error();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(a->path, b->path);
    for (const auto* c : {&*a, &*b}) {
        EXPECT_EQ(read_all(c->path), kPdf);
        EXPECT_EQ(fs::path(c->path).filename(), "doc.pdf");
        EXPECT_EQ(fs::status(c->path).permissions(), fs::perms::owner_read);
    }
    // Outside the folders it was told to avoid, although the runtime folder is inside one here.
    EXPECT_TRUE(copies.folder().starts_with(fs::temp_directory_path().string() + "/pt.orvanta.test-open-")) << copies.folder();
    // A handed name containing .. is refused.
    EXPECT_FALSE(copies.make(fd, "../x").has_value());
    copies.remove_all();
    // remove_all deletes the folder above each copy's own folder.
    EXPECT_FALSE(fs::exists(fs::path(a->path).parent_path().parent_path()));
}

TEST(PrivateCopies, TheFolderLiesOutsideThePerUserFolders) {
    using private_copy_detail::choose_base;
    const std::string rt = desktop.runtime.string(), tmp = fs::temp_directory_path().string();
    fs::create_directories(desktop.root / "not-mine");
    // Only root can give a folder to another user. If that fails, the check of a runtime folder
    // owned by someone else is skipped.
    const bool root_user = ::geteuid() == 0 && ::chown((desktop.root / "not-mine").c_str(), 65534, 65534) == 0;
    struct Case {
        std::string runtime, temp;
        std::vector<std::string> avoid;
        std::string folder;
        bool in_runtime;
    };
    // A usable runtime folder gives rt/id. An empty, relative or missing runtime, one that is a
    // file, or one inside an avoided folder falls back to temp. When temp itself lies inside an
    // avoided folder, the result is /tmp.
    const std::vector<Case> cases = {
        {rt, tmp, {(desktop.root / "cache").string()}, rt + "/id", true},
        {"", tmp, {}, tmp, false},
        {"run/user/1000", tmp, {}, tmp, false},
        {(desktop.root / "missing").string(), tmp, {}, tmp, false},
        {(desktop.root / "work/doc.pdf").string(), tmp, {}, tmp, false},
        {rt, tmp, {desktop.root.string()}, tmp, false},
        {rt, rt + "/cache-like", {rt}, "/tmp", false},
    };
    write_file(desktop.root / "work/doc.pdf", kPdf);
    for (const auto& c : cases) {
        const auto b = choose_base(c.runtime, c.temp, "id", c.avoid);
        EXPECT_EQ(b.folder, c.folder) << c.runtime;
        EXPECT_EQ(b.in_runtime, c.in_runtime) << c.runtime;
    }
    if (root_user) {
        // A runtime folder owned by another user is not used as the base.
        EXPECT_FALSE(choose_base((desktop.root / "not-mine").string(), tmp, "id", {}).in_runtime);
    }
}

TEST(OpenerGlobs, PathStarStaysInOneSegment) {
    // A path star matches one whole segment: it never crosses a slash and never matches the folder
    // itself.
    EXPECT_TRUE(opener_detail::path_glob("/c/docs/*", "/c/docs/a.pdf"));
    EXPECT_FALSE(opener_detail::path_glob("/c/docs/*", "/c/docs/sub/a.pdf"));
    EXPECT_FALSE(opener_detail::path_glob("/c/docs/*", "/c/docs"));
    EXPECT_FALSE(opener_detail::path_glob("/c/*/a.pdf", "/c/x/y/a.pdf"));
    EXPECT_TRUE(opener_detail::path_glob("/c/*/a.pdf", "/c/x/a.pdf"));
    // A URL star, unlike a path star, does cross slashes.
    EXPECT_TRUE(opener_detail::url_glob("https://*", "https://h/p/q"));
}

}  // namespace
