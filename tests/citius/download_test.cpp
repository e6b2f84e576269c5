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

#include "citius/historico.h"
#include "citius/html.h"

namespace citius::historico {
namespace {

namespace fs = std::filesystem;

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
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orv-download-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::vector<fs::path> files() const { return files_in(path_); }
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
    EXPECT_EQ(selected_option_value(popup, "ucActoView$ucDocumentosAto$ddlDocumentos",
                                    "ucActoView_ucDocumentosAto_ddlDocumentos"),
              "d2");
}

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

const std::regex kSavedName(R"(citius-(\d+)-(\d+)-[A-Za-z0-9]{6}\.pdf)");

TEST(DownloadPersist, WritesExactBytesPrivatelyUnderNewFolders) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "b";
    std::string bytes = "%PDF-1.4\n";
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
    // Same reference and ordinal three times: three distinct files.
    EXPECT_EQ(TempDir::files_in(dir).size(), 3u);
}

TEST(DownloadPersist, FailuresLeaveNothingBehind) {
    TempDir tmp;
    // A regular file where the folder should be.
    std::ofstream(tmp.path() / "file") << "x";
    auto under_file = persist_bytes("x", "1", 0, tmp.path() / "file" / "sub");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(under_file.error().message, "failed to create attachments dir: Not a directory");

    // A reference that would place the file in another folder is refused.
    auto escaping = persist_bytes("x", "../../etc", 0, tmp.path() / "d");
    ASSERT_FALSE(escaping);
    EXPECT_TRUE(escaping.error().message.starts_with("failed to create temp file: "));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "d"));

    if (::geteuid() != 0) {
        const fs::path ro = tmp.path() / "ro";
        fs::create_directory(ro);
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        auto denied = persist_bytes("x", "1", 0, ro);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().message, "failed to create temp file: Permission denied");
    }
}

// In a child process limited to 1000 bytes per file (with SIGXFSZ ignored, the write fails
// with EFBIG instead of killing the process): the failed write removes its file.
TEST(DownloadPersist, FailedWriteRemovesTheFile) {
    TempDir tmp;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {1000, 1000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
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
    const auto files = tmp.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("citius-1-0-"));
    EXPECT_EQ(read_file(files[0]), std::string(500, 'a'));
}

}  // namespace
}  // namespace citius::historico
