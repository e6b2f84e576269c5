/*
 * Tests the fs plugin: which paths its confinement admits, and how each command behaves inside and
 * outside those limits. Layout builds a temporary home whose cache holds scoped folders, an
 * outside folder with a secret, and links across that boundary. The FsScope tests call
 * confine::check and the Base64 helpers directly, while the FsApp tests send commands through a
 * Harness built with real_context and then read the disk back to show what a call did or left
 * alone. Later tests cover FIFOs and sockets, links swapped in by a racing thread, read limits,
 * rid handles and watch events.
 */
#include "shell/plugins/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "shell/plugins/resources.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;
using shell::CallScopes;
using shell::Json;
using shell::confine::Follow;

// cache/citius/doc.pdf, cache/case_documents/{a.pdf, sub/deep.pdf}, an outside folder with a
// secret, and links from inside to outside and from inside to inside.
struct Layout {
    // TempHome supplies the per-user paths and the root; every other folder here is derived from
    // home.paths.cache or home.root.
    TempHome home;
    std::string cache, citius, docs, outside;

    // Builds the tree that the cases below rely on. The -evil folder is written under
    // home.root/cache, beside the cache folder, so that "a sibling folder sharing the prefix" can
    // show that a path is not admitted merely because its text starts with the cache path.
    Layout() {
        cache = home.paths.cache;
        citius = cache + "/citius";
        docs = cache + "/case_documents";
        outside = home.root + "/outside";
        write_file(citius + "/doc.pdf", "%PDF citius");
        write_file(docs + "/a.pdf", "%PDF a");
        write_file(docs + "/sub/deep.pdf", "%PDF deep");
        write_file(outside + "/secret.txt", "secret");
        write_file(home.root + "/cache/" + "pt.orvanta.desktop-evil/x.pdf", "evil");
        // citius/out and citius/outfile are absolute links to the outside folder and the secret.
        // link_dir is relative ("../citius"), so it resolves inside the cache and should be
        // followed.
        stdfs::create_directory_symlink(outside, citius + "/out");
        stdfs::create_symlink(outside + "/secret.txt", citius + "/outfile");
        stdfs::create_directory_symlink("../citius", docs + "/link_dir");
    }
};

// Drops the global scope, so the check sees only the command's own scope entries.
CallScopes only_command(CallScopes s) {
    s.global.reset();
    return s;
}

// Empties the command scopes, so the check sees only the global scope.
CallScopes only_global(CallScopes s) {
    s.command.clear();
    return s;
}

TEST(FsScope, PathAttackCorpus) {
    Layout l;
    const std::string& c = l.cache;
    // The names scope3, scope4 and scope5 match the case descriptions. What each one reaches is
    // whatever scopes_for grants; the table expects read_file to reach files directly in citius,
    // write_file to reach case_documents as well, and exists not to reach two levels down.
    const CallScopes read_file = scopes_for(l.home.paths, "plugin:fs|read_file");
    const CallScopes scope4 = only_command(read_file);
    const CallScopes scope3 = only_command(scopes_for(l.home.paths, "plugin:fs|write_file"));
    const CallScopes scope5 = only_command(scopes_for(l.home.paths, "plugin:fs|exists"));
    const CallScopes global = only_global(read_file);
    // These assertions pin down what the table assumes: read_file has exactly one command scope
    // entry and also a global scope.
    ASSERT_EQ(scope4.command.size(), 1u);
    ASSERT_TRUE(global.global.has_value());

    // follow defaults to Follow::All. NotLast leaves the final component unresolved, so remove can
    // act on a link itself; with NotLast, a link in the middle of the path is still followed and
    // still refused.
    struct Case {
        const char* what;
        const CallScopes* scopes;
        std::string path;
        bool allowed;
        Follow follow = Follow::All;
    };
    // Rules the table encodes: "*" covers one segment, so the folder itself, a trailing slash, or
    // anything two levels down is refused. ".." after a link climbs from the link's target, so
    // citius/out/.. lands outside. "%2e", "%2f" and backslashes are ordinary name characters, so
    // "..%2f..%2fsecret.txt" names a single file inside citius and is allowed. The global scope
    // admits the cache folder itself and one level below the data folder, but not two.
    const std::vector<Case> cases = {
        {"a file directly in citius through scope 4", &scope4, c + "/citius/doc.pdf", true},
        {"citius itself is not a child of citius/*", &scope4, c + "/citius", false},
        {"trailing slash on the folder", &scope4, c + "/citius/", false},
        {"a file two levels down", &scope5, c + "/case_documents/sub/deep.pdf", false},
        {"a file of another scope's folder", &scope4, c + "/case_documents/a.pdf", false},
        {"scope 3 has all three folders", &scope3, c + "/case_documents/a.pdf", true},
        {"leading .. at the root stays at the root", &scope4, "/.." + c + "/citius/doc.pdf", true},
        {".. in the middle, back in", &scope4, c + "/citius/../citius/doc.pdf", true},
        {".. climbing out", &scope4, c + "/citius/../../../outside/secret.txt", false},
        {".. to the folder itself", &scope4, c + "/citius/doc.pdf/..", false},
        {".. at the end to the cache", &global, c + "/citius/..", true},
        {".. at the end above the cache", &global, c + "/..", false},
        {".. out of the whole tree", &global, c + "/../../../../../../etc/passwd", false},
        {"a link to an outside folder", &scope4, c + "/citius/out/secret.txt", false},
        {"a link to an outside file", &scope4, c + "/citius/outfile", false},
        {"a link to an outside file, globally", &global, c + "/citius/outfile", false},
        {".. after a link goes up from its target", &global, c + "/citius/out/..", false},
        {"the link itself, for remove", &scope4, c + "/citius/outfile", true, Follow::NotLast},
        {"through the link, for remove", &scope4, c + "/citius/out/secret.txt", false, Follow::NotLast},
        {"a link from inside to inside", &scope4, c + "/case_documents/link_dir/doc.pdf", true},
        {"doubled separators", &scope4, c + "//citius///doc.pdf", true},
        {"doubled separator before an outside path", &scope4, "//" + l.outside + "/secret.txt", false},
        {"encoded dots stay a name", &scope4, c + "/citius/%2e%2e/%2e%2e/outside/secret.txt", false},
        {"encoded separator stays a name", &scope4, c + "/citius/..%2f..%2fsecret.txt", true},
        {"backslashes stay a name", &scope4, c + "/citius/..\\..\\secret.txt", true},
        {"a sibling folder sharing the prefix", &global, l.home.root + "/cache/pt.orvanta.desktop-evil/x.pdf", false},
        {"the cache folder itself, globally", &global, c, true},
        {"one level below the data folder", &global, l.home.paths.data + "/settings.json", true},
        {"two levels below the data folder", &global, l.home.paths.data + "/a/b.json", false},
        {"the home folder", &global, l.home.paths.home, false},
        {"the root", &global, "/", false},
        {"no scopes at all", nullptr, c + "/citius/doc.pdf", false},
    };
    // Passed when a case has no scopes, so that case must refuse every path.
    const CallScopes none;
    const auto roots = shell::confine::Roots::of(l.home.paths);
    for (const auto& k : cases) {
        // On success r->path() is the resolved path; on failure r.error() holds the message.
        auto r = shell::confine::check(k.path, k.scopes ? *k.scopes : none, roots, k.follow);
        EXPECT_EQ(r.has_value(), k.allowed) << k.what << ": " << k.path << (r ? " -> " + r->path() : " : " + r.error());
        // A refusal must quote the path exactly as it was given, not its resolved form.
        if (!k.allowed && !r) {
            EXPECT_NE(r.error().find(k.path), std::string::npos) << k.what << ": the refusal names the path";
        }
        // Whatever is allowed stays out of the outside folders.
        if (r) {
            EXPECT_FALSE(r->path().starts_with(l.outside) || r->path().find("desktop-evil") != std::string::npos)
                << k.what << " -> " << r->path();
        }
    }
}

// Decoding is strict. "abc" has a length that is not a multiple of 4; "ab!d" has a character
// outside the alphabet; "a===" has too much padding; "ab=d" has padding before a data character;
// "YW Jj" contains a space. Each of these must give an empty result.
TEST(FsBase64, StrictDecoding) {
    using shell::plugins::base64_decode;
    using shell::plugins::base64_encode;
    // The explicit length of 8 keeps the leading NUL byte, which a C-string constructor would
    // treat as the end of the string.
    const std::string bytes("\x00\xff\x10hello", 8);
    EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(*base64_decode(""), "");
    for (const char* bad : {"abc", "ab!d", "a===", "ab=d", "YW Jj"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

// --- the commands through the application ---------------------------------------------------

shell::Builder fs_builder() {
    shell::Builder b;
    b.plugin(shell::plugins::fs());
    return b;
}

// l is built before SetUp runs, so the Harness sees a finished tree. h is held by pointer so that
// a test can reset it and observe teardown.
struct FsApp : ::testing::Test {
    Layout l;
    std::unique_ptr<shell::testing::Harness> h;
    void SetUp() override {
        h = std::make_unique<shell::testing::Harness>(fs_builder(), real_context(l.home.paths), l.home.paths);
    }
    // Adds the "plugin:fs|" prefix that the harness uses to route the command.
    shell::testing::Reply fs(const std::string& cmd, const Json& args = Json::object()) {
        return h->invoke("plugin:fs|" + cmd, args);
    }
};

// Text must round-trip byte for byte, including "\r\n" and non-ASCII characters. append adds to
// the end instead of replacing the content.
TEST_F(FsApp, WritesAndReadsInsideTheScopes) {
    const std::string f = l.docs + "/note.txt";
    auto r = fs("write_text_file", {{"path", f}, {"data", "olá\nmundo\r\nfim"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(fs("read_text_file", {{"path", f}}).value, "olá\nmundo\r\nfim");
    ASSERT_TRUE(fs("write_text_file", {{"path", f}, {"data", "\n+"}, {"append", true}}).ok);
    EXPECT_EQ(read_file(f), "olá\nmundo\r\nfim\n+");

    const std::string bin = l.docs + "/bin.dat";
    const std::string bytes("\x00\x01\xfe\xff", 4);
    // write_file takes its data as Base64, and read_file returns Base64, so binary bytes come back
    // unchanged.
    ASSERT_TRUE(fs("write_file", {{"path", bin}, {"data", shell::plugins::base64_encode(bytes)}}).ok);
    EXPECT_EQ(read_file(bin), bytes);
    EXPECT_EQ(fs("read_file", {{"path", bin}}).value, shell::plugins::base64_encode(bytes));

    // createNew refuses an existing file; create: false refuses a missing one.
    EXPECT_FALSE(fs("write_text_file", {{"path", f}, {"data", "x"}, {"createNew", true}}).ok);
    EXPECT_FALSE(fs("write_text_file", {{"path", l.docs + "/none.txt"}, {"data", "x"}, {"create", false}}).ok);
    // The refused create:false write must leave no file behind.
    EXPECT_FALSE(stdfs::exists(l.docs + "/none.txt"));
    // Bad Base64 writes nothing.
    r = fs("write_file", {{"path", bin}, {"data", "not base64!"}});
    EXPECT_FALSE(r.ok);
    // The error must say that Base64 was the problem, and the earlier content must still be in
    // place.
    EXPECT_NE(r.error().find("Base64"), std::string::npos) << r.error();
    EXPECT_EQ(read_file(bin), bytes);

    // Invalid UTF-8 arrives with replacement characters.
    write_file(l.citius + "/latin1.txt", "caf\xe9");
    // The lone 0xE9 byte is not valid UTF-8; it must come back as the three-byte encoding of
    // U+FFFD, not as an error.
    EXPECT_EQ(fs("read_text_file", {{"path", l.citius + "/latin1.txt"}}).value, "caf\xef\xbf\xbd");
}

// Each of these paths either leaves the scopes or goes through a link to the outside; stat of
// sub/deep.pdf is refused for being two levels down. Every call must still be answered, with an
// error containing "forbidden path", and the checks after the loop show that nothing was created
// or changed.
TEST_F(FsApp, RefusalsNameThePathAndTouchNothing) {
    struct Case {
        std::string cmd;
        Json args;
    };
    const std::string secret = l.outside + "/secret.txt";
    const std::vector<Case> cases = {
        {"read_file", {{"path", l.citius + "/out/secret.txt"}}},
        {"read_text_file", {{"path", l.citius + "/outfile"}}},
        {"write_text_file", {{"path", l.citius + "/outfile"}, {"data", "pwned"}}},
        {"write_text_file", {{"path", l.citius + "/../../../outside/secret.txt"}, {"data", "pwned"}}},
        {"copy_file", {{"fromPath", secret}, {"toPath", l.citius + "/copy.txt"}}},
        {"copy_file", {{"fromPath", l.citius + "/doc.pdf"}, {"toPath", l.citius + "/out/secret.txt"}}},
        {"rename", {{"oldPath", l.citius + "/out/secret.txt"}, {"newPath", l.citius + "/moved.txt"}}},
        {"remove", {{"path", l.citius + "/out/secret.txt"}}},
        {"truncate", {{"path", l.citius + "/outfile"}}},
        {"read_dir", {{"path", l.outside}}},
        {"stat", {{"path", l.docs + "/sub/deep.pdf"}}},
        {"exists", {{"path", secret}}},
        {"mkdir", {{"path", l.citius + "/out/newdir"}}},
        {"create", {{"path", l.citius + "/out/new.txt"}}},
        {"read_text_file_lines", {{"path", secret}}},
        {"watch", {{"path", l.outside}}},
    };
    for (const auto& k : cases) {
        auto r = fs(k.cmd, k.args);
        ASSERT_TRUE(r.answered) << k.cmd;
        EXPECT_FALSE(r.ok) << k.cmd << " " << k.args.dump();
        EXPECT_NE(r.error().find("forbidden path"), std::string::npos) << k.cmd << ": " << r.error();
    }
    EXPECT_EQ(read_file(secret), "secret");
    EXPECT_FALSE(stdfs::exists(l.citius + "/copy.txt"));
    EXPECT_FALSE(stdfs::exists(l.outside + "/newdir"));
    EXPECT_FALSE(stdfs::exists(l.outside + "/new.txt"));

    // A NUL would cut the name short for the system: refused before anything is resolved.
    const std::string nul_etc("/etc\0/x", 7);
    // The explicit length of 5 keeps the NUL inside the std::string. A C API would cut the name at
    // the NUL and see citius/doc.pdf.
    const std::string nul_doc = l.citius + "/doc.pdf" + std::string("\0.txt", 5);
    const std::vector<Case> nul_cases = {
        {"read_file", {{"path", nul_etc}}},
        {"exists", {{"path", nul_doc}}},
        {"write_text_file", {{"path", nul_doc}, {"data", "x"}}},
        {"truncate", {{"path", nul_doc}}},
        {"remove", {{"path", nul_doc}}},
        {"rename", {{"oldPath", l.citius + "/doc.pdf"}, {"newPath", nul_doc}}},
        {"copy_file", {{"fromPath", nul_etc}, {"toPath", l.citius + "/copy.txt"}}},
        {"mkdir", {{"path", nul_etc}}},
        {"watch", {{"path", nul_etc}}},
    };
    // Every command must give the same message, before any scope check or resolution; doc.pdf is
    // then checked to be unchanged.
    for (const auto& k : nul_cases)
        EXPECT_EQ(fs(k.cmd, k.args).error(), "invalid path: it holds a NUL character") << k.cmd;
    EXPECT_EQ(read_file(l.citius + "/doc.pdf"), "%PDF citius");
    EXPECT_FALSE(stdfs::exists(l.citius + "/copy.txt"));

    // A relative path is refused, and a missing key fails in argument parsing before the command
    // runs.
    auto r = fs("read_file", {{"path", "relative.txt"}});
    EXPECT_NE(r.error().find("must be absolute"), std::string::npos) << r.error();
    r = fs("read_file", Json::object());
    EXPECT_EQ(r.error(), "invalid args `path` for command `read_file`: command read_file missing required key path");
}

TEST_F(FsApp, FoldersLinksAndMetadata) {
    // x is one segment below case_documents, so recursive mkdir is allowed; making it again
    // without recursive fails because it exists.
    ASSERT_TRUE(fs("mkdir", {{"path", l.docs + "/x"}, {"recursive", true}}).ok);
    EXPECT_TRUE(stdfs::is_directory(l.docs + "/x"));
    EXPECT_FALSE(fs("mkdir", {{"path", l.docs + "/x"}}).ok);  // exists
    // "*" is one segment: a folder two levels down is out of reach, recursive or not.
    EXPECT_NE(fs("mkdir", {{"path", l.docs + "/x/y"}, {"recursive", true}}).error().find("forbidden path"),
              std::string::npos);
    // fresh is not a scoped folder, so this path is refused even with recursive.
    ASSERT_TRUE(fs("mkdir", {{"path", l.cache + "/fresh/x"}, {"recursive", true}}).error().find("forbidden") !=
                std::string::npos);
    // Made on the disk directly, so that x is a non-empty folder for the remove cases below.
    stdfs::create_directories(l.docs + "/x/y");

    auto dir = fs("read_dir", {{"path", l.docs}});
    ASSERT_TRUE(dir.ok) << dir.error();
    std::vector<std::string> names;
    for (const auto& e : dir.value) names.push_back(e["name"]);
    // Entries are expected in name order. link_dir, a link to a folder inside the cache, reports
    // both isDirectory and isSymlink.
    EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "link_dir", "sub", "x"}));
    EXPECT_EQ(dir.value[1], (Json{{"name", "link_dir"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", true}}));
    // A link that leads outside tells nothing of what is there.
    auto citius = fs("read_dir", {{"path", l.citius}});
    ASSERT_TRUE(citius.ok) << citius.error();
    // Links that resolve outside report isDirectory and isFile as false, so a listing reveals
    // nothing about their targets.
    for (const auto& e : citius.value) {
        if (e["name"] == "out" || e["name"] == "outfile") {
            EXPECT_EQ(e, (Json{{"name", e["name"]}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));
        }
    }

    EXPECT_EQ(fs("exists", {{"path", l.docs + "/a.pdf"}}).value, true);
    EXPECT_EQ(fs("exists", {{"path", l.docs + "/b.pdf"}}).value, false);

    auto st = fs("stat", {{"path", l.docs + "/a.pdf"}});
    ASSERT_TRUE(st.ok) << st.error();
    // 6 is the length of "%PDF a". An mtime above 1e12 rules out a count in seconds, which would
    // be far smaller.
    EXPECT_EQ(st.value["size"], 6);
    EXPECT_EQ(st.value["isFile"], true);
    EXPECT_GT(st.value["mtime"].get<double>(), 1.0e12);

    ASSERT_TRUE(fs("copy_file", {{"fromPath", l.docs + "/a.pdf"}, {"toPath", l.citius + "/a-copy.pdf"}}).ok);
    EXPECT_EQ(read_file(l.citius + "/a-copy.pdf"), "%PDF a");
    ASSERT_TRUE(fs("rename", {{"oldPath", l.citius + "/a-copy.pdf"}, {"newPath", l.docs + "/moved.pdf"}}).ok);
    EXPECT_EQ(read_file(l.docs + "/moved.pdf"), "%PDF a");
    // len 2 keeps "%P"; a negative length is refused.
    ASSERT_TRUE(fs("truncate", {{"path", l.docs + "/moved.pdf"}, {"len", 2}}).ok);
    EXPECT_EQ(read_file(l.docs + "/moved.pdf"), "%P");
    EXPECT_FALSE(fs("truncate", {{"path", l.docs + "/moved.pdf"}, {"len", -1}}).ok);

    // Removing a link removes the link, never what it points at; a recursive removal does not
    // follow the links inside either.
    ASSERT_TRUE(fs("remove", {{"path", l.citius + "/outfile"}}).ok);
    // symlink_status checks the link itself; exists() on the link would follow it to the secret,
    // which still exists.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(l.citius + "/outfile")));
    EXPECT_EQ(read_file(l.outside + "/secret.txt"), "secret");
    EXPECT_FALSE(fs("remove", {{"path", l.docs + "/x"}}).ok);  // not empty
    // A link to the outside folder is placed deep inside x; the recursive removal must delete the
    // link and leave the secret untouched.
    stdfs::create_directory_symlink(l.outside, l.docs + "/x/y/escape");
    ASSERT_TRUE(fs("remove", {{"path", l.docs + "/x"}, {"recursive", true}}).ok);
    EXPECT_FALSE(stdfs::exists(l.docs + "/x"));
    EXPECT_EQ(read_file(l.outside + "/secret.txt"), "secret");
}

// The documents folder may be a link to a folder elsewhere (another disk): the application's
// own flow goes through it, read, listed, copied into its own folders and written, while links
// beneath it are walked as anywhere; the folder itself stays where it is.
TEST_F(FsApp, TheDocumentsFolderMayBeALink) {
    // Moves citius to another place and puts a link at its old path, so every path under l.citius
    // now passes through that link.
    const std::string disk = l.home.root + "/disk/documents";
    stdfs::create_directories(l.home.root + "/disk");
    stdfs::rename(l.citius, disk);
    stdfs::create_directory_symlink(disk, l.citius);

    auto listing = fs("read_dir", {{"path", l.citius}});
    ASSERT_TRUE(listing.ok) << listing.error();
    // doc.pdf sorts before the moved links, so it comes first, reported as a plain file.
    EXPECT_EQ(listing.value[0], (Json{{"name", "doc.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
    EXPECT_EQ(fs("read_file", {{"path", l.citius + "/doc.pdf"}}).value, shell::plugins::base64_encode("%PDF citius"));
    EXPECT_EQ(fs("exists", {{"path", l.citius + "/doc.pdf"}}).value, true);
    EXPECT_EQ(fs("stat", {{"path", l.citius + "/doc.pdf"}}).value["size"], 11);
    EXPECT_EQ(fs("stat", {{"path", l.citius}}).value["isDirectory"], true);
    auto copied = fs("copy_file", {{"fromPath", l.citius + "/doc.pdf"}, {"toPath", l.docs + "/doc.pdf"}});
    ASSERT_TRUE(copied.ok) << copied.error();
    EXPECT_EQ(read_file(l.docs + "/doc.pdf"), "%PDF citius");
    ASSERT_TRUE(fs("write_text_file", {{"path", l.citius + "/note.txt"}, {"data", "n"}}).ok);
    EXPECT_EQ(read_file(disk + "/note.txt"), "n");

    // Links beneath the linked folder are still confined. Removing or renaming the linked folder
    // itself fails with the EBUSY text, and afterwards it is still a link with its content in
    // place.
    EXPECT_NE(fs("read_file", {{"path", l.citius + "/out/secret.txt"}}).error().find("forbidden path"), std::string::npos);
    EXPECT_EQ(fs("remove", {{"path", l.citius}, {"recursive", true}}).error(),
              "failed to remove \"" + l.citius + "\": Device or resource busy");
    EXPECT_EQ(fs("rename", {{"oldPath", l.citius}, {"newPath", l.cache + "/moved"}}).error(),
              "failed to rename \"" + l.citius + "\" to \"" + l.cache + "/moved\": Device or resource busy");
    EXPECT_TRUE(stdfs::is_symlink(l.citius));
    EXPECT_EQ(read_file(disk + "/doc.pdf"), "%PDF citius");
}

// A per-user folder's own path is never moved away, removed, or taken by a file, whether the
// folder exists yet or not; making it as a folder is what belongs there.
TEST_F(FsApp, PerUserFoldersStayWhereTheyAre) {
    const shell::Paths& p = l.home.paths;
    // Removed so that the cases also cover a per-user folder that does not exist yet.
    stdfs::remove_all(p.log);  // not made yet
    write_file(p.data + "/settings.json", "{}");
    const std::string busy = ": Device or resource busy";
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"rename", {{"oldPath", p.config}, {"newPath", p.cache + "/config"}},
         "failed to rename \"" + p.config + "\" to \"" + p.cache + "/config\"" + busy},
        {"rename", {{"oldPath", l.docs + "/a.pdf"}, {"newPath", p.data}},
         "failed to rename \"" + l.docs + "/a.pdf\" to \"" + p.data + "\"" + busy},
        {"remove", {{"path", p.config}}, "failed to remove \"" + p.config + "\"" + busy},
        {"remove", {{"path", p.data}, {"recursive", true}}, "failed to remove \"" + p.data + "\"" + busy},
        {"write_text_file", {{"path", p.log}, {"data", "x"}}, "failed to write file \"" + p.log + "\"" + busy},
        {"write_file", {{"path", l.citius + "/../citius"}, {"data", ""}}, "failed to write file \"" + l.citius + "\"" + busy},
        {"create", {{"path", p.log}}, "failed to create file \"" + p.log + "\"" + busy},
        {"copy_file", {{"fromPath", l.docs + "/a.pdf"}, {"toPath", p.log}},
         "failed to copy \"" + l.docs + "/a.pdf\" to \"" + p.log + "\"" + busy},
    };
    // Each refusal must match its message exactly; the checks after the loop confirm that no
    // per-user folder moved or was replaced and that the source file is unchanged.
    for (const auto& c : cases) EXPECT_EQ(fs(c.cmd, c.args).error(), c.error) << c.cmd << " " << c.args.dump();
    EXPECT_TRUE(stdfs::is_directory(p.config));
    EXPECT_EQ(read_file(p.data + "/settings.json"), "{}");
    EXPECT_FALSE(stdfs::exists(p.log));
    EXPECT_FALSE(stdfs::exists(p.cache + "/config"));
    EXPECT_EQ(read_file(l.docs + "/a.pdf"), "%PDF a");
    // The folder itself may be made, and then used.
    ASSERT_TRUE(fs("mkdir", {{"path", p.log}, {"recursive", true}}).ok);
    EXPECT_TRUE(fs("write_text_file", {{"path", p.log + "/x.log"}, {"data", "x"}}).ok);
}

// A fifo another process made in a scoped folder, whose other end it holds without a word, and
// a socket: nothing reads or writes them, so no command waits on them for ever and the shared
// runtime stays free for the calls after.
TEST_F(FsApp, NothingButRegularFilesIsReadOrWritten) {
    // Opening from.fifo with O_RDWR holds both of its ends, so a reader would block with no data
    // and never see end of file. to.fifo is opened O_RDONLY|O_NONBLOCK, so a writer can open it
    // and fill the pipe, and a megabyte more than fills it. bind creates s.sock as a socket file.
    const std::string quiet_writer = l.docs + "/from.fifo", quiet_reader = l.docs + "/to.fifo";
    ASSERT_EQ(::mkfifo(quiet_writer.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(quiet_reader.c_str(), 0600), 0);
    const shell::confine::Fd writer(::open(quiet_writer.c_str(), O_RDWR | O_CLOEXEC));
    const shell::confine::Fd reader(::open(quiet_reader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer && reader);
    const std::string sock_path = l.docs + "/s.sock";
    const shell::confine::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size; the assertion makes room for the terminating NUL that strcpy
    // writes.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    const std::string megabyte(1 << 20, 'x');  // more than a pipe holds
    const std::string not_a_file = "\": it is not a regular file";
    const std::string a = l.docs + "/a.pdf";
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"read_file", {{"path", quiet_writer}}, "failed to read file \"" + quiet_writer + not_a_file},
        {"read_text_file", {{"path", quiet_writer}}, "failed to read file \"" + quiet_writer + not_a_file},
        {"read_text_file_lines", {{"path", quiet_writer}}, "failed to open file \"" + quiet_writer + not_a_file},
        {"copy_file", {{"fromPath", quiet_writer}, {"toPath", l.docs + "/copy"}},
         "failed to copy \"" + quiet_writer + "\" to \"" + l.docs + "/copy" + not_a_file},
        {"write_text_file", {{"path", quiet_reader}, {"data", megabyte}}, "failed to write file \"" + quiet_reader + not_a_file},
        {"write_file", {{"path", quiet_reader}, {"data", shell::plugins::base64_encode(megabyte)}, {"append", true}},
         "failed to write file \"" + quiet_reader + not_a_file},
        {"create", {{"path", quiet_reader}}, "failed to create file \"" + quiet_reader + not_a_file},
        {"truncate", {{"path", quiet_reader}}, "failed to truncate \"" + quiet_reader + not_a_file},
        {"copy_file", {{"fromPath", a}, {"toPath", quiet_reader}},
         "failed to copy \"" + a + "\" to \"" + quiet_reader + not_a_file},
        {"read_file", {{"path", sock_path}}, "failed to read file \"" + sock_path + not_a_file},
        {"write_text_file", {{"path", sock_path}, {"data", "x"}}, "failed to write file \"" + sock_path + not_a_file},
    };
    shell::testing::InvokeOptions soon;
    // A command that blocks then fails the answered assertion instead of hanging the whole test.
    soon.timeout = std::chrono::seconds(20);
    for (const auto& c : cases) {
        auto r = h->invoke("plugin:fs|" + c.cmd, c.args, soon);
        ASSERT_TRUE(r.answered) << c.cmd << " waits on " << c.args.dump().substr(0, 200);
        EXPECT_EQ(r.error(), c.error) << c.cmd;
    }
    EXPECT_FALSE(stdfs::exists(l.docs + "/copy"));
    char byte;
    // reader is non-blocking, so an empty pipe gives -1 or 0; a positive count would mean some
    // bytes were written.
    EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
    // A normal read still succeeds afterwards, so no earlier call is still holding the runtime.
    EXPECT_EQ(fs("read_file", {{"path", a}}).value, shell::plugins::base64_encode("%PDF a"));
}

// Whether any regular file beneath `folder` (links not followed) holds exactly `text`.
bool some_file_holds(const std::string& folder, const std::string& text) {
    std::error_code ec;
    // The error_code forms stop at an unreadable entry instead of throwing. Only regular files
    // that are not links are read, so a link to the secret does not count as a copy.
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && read_file(it->path().string()) == text) return true;
    }
    return false;
}

// One thread keeps swapping, with rename, a file of a scoped folder for a link to an outside
// file, and the scoped folder itself for a link to the outside folder; meanwhile the commands
// run on those paths. Whichever state each call meets, nothing outside is read, written,
// truncated, copied or created. (The documents folder is no such folder: like the per-user
// folders it is trusted by its name.)
TEST_F(FsApp, LinksSwappedInWhileCommandsRunNeverLeadOutside) {
    // The inside file has the outside file's name: through the swapped folder, a path text
    // names the secret itself.
    const std::string secret = l.outside + "/secret.txt";
    // An inside file with the secret's name means that, once case_documents is swapped for
    // docs-link, the same path text names the outside secret.
    write_file(l.docs + "/secret.txt", "inside");
    stdfs::create_symlink(secret, l.docs + "/secret-link");
    stdfs::create_directory_symlink(l.outside, l.cache + "/docs-link");
    auto swapper = std::make_unique<Swapper>(
        std::vector<Swapper::Pair>{{l.docs, "secret.txt", "secret-link"}, {l.cache, "case_documents", "docs-link"}});

    const std::string target = l.docs + "/secret.txt";
    const std::vector<std::pair<std::string, Json>> calls = {
        {"read_file", {{"path", target}}},
        {"read_text_file", {{"path", target}}},
        {"copy_file", {{"fromPath", target}, {"toPath", l.docs + "/copy.txt"}}},
        {"copy_file", {{"fromPath", l.citius + "/doc.pdf"}, {"toPath", target}}},
        {"truncate", {{"path", target}, {"len", 2}}},
        {"write_text_file", {{"path", target}, {"data", "pwned"}}},
        {"write_text_file", {{"path", l.docs + "/new.txt"}, {"data", "x"}}},
        {"mkdir", {{"path", l.docs + "/newdir"}}},
    };
    bool granted = false, refused = false;
    // Runs at least 100 rounds and at most 3000, and stops early once both a granted call and a
    // refused call have been seen. Seeing both shows that the swaps interleaved with the calls.
    for (int round = 0; round < 3000 && (round < 100 || !granted || !refused); ++round) {
        for (const auto& [cmd, args] : calls) {
            auto r = fs(cmd, args);
            ASSERT_TRUE(r.answered) << cmd;
            if (r.ok) {
                granted = true;
                // A successful reply must never carry the secret, either as raw text or as Base64.
                EXPECT_NE(r.value, shell::plugins::base64_encode("secret")) << cmd;
                EXPECT_NE(r.value, "secret") << cmd;
            } else if (r.error().find("forbidden path") != std::string::npos) {
                refused = true;
            }
        }
    }
    // Stops the swapping thread before the disk is checked, so the checks read a settled tree.
    swapper.reset();
    EXPECT_TRUE(granted && refused) << "the swaps never met the calls";
    EXPECT_EQ(read_file(secret), "secret");
    std::vector<std::string> outside;
    // Only secret.txt may exist in the outside folder: no file or folder was created there, and
    // the cache holds no copy of the secret.
    for (const auto& e : stdfs::directory_iterator(l.outside)) outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
    EXPECT_FALSE(some_file_holds(l.cache, "secret"));
}

// A whole file travels in one reply: a larger one is refused before anything is read. So does
// one line: a file without line ends is refused at the limit, not held whole.
TEST_F(FsApp, WholeFileAndLineReadsHaveALimit) {
    const std::string big = l.citius + "/big.pdf";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A sparse file one byte over kMaxReadBytes, so both whole-file reads must refuse it by size.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shell::plugins::kMaxReadBytes) + 1), 0);  // sparse: no disk used
    ::close(fd);
    for (const char* cmd : {"read_file", "read_text_file"}) {
        EXPECT_EQ(fs(cmd, {{"path", big}}).error(), "failed to read file \"" + big +
                                                      "\": it is larger than 104857600 bytes (100 MiB), the most one reply carries")
            << cmd;
    }
    // Opening the line reader succeeds. The file holds no line end at all, so the first next call
    // must fail at the limit.
    auto lines = fs("read_text_file_lines", {{"path", big}});
    ASSERT_TRUE(lines.ok) << lines.error();
    EXPECT_EQ(fs("read_text_file_lines_next", {{"rid", lines.value}}).error(),
              "failed to read \"" + big + "\": a line is longer than 104857600 bytes (100 MiB), the most one reply carries");
}

// Counts this process's descriptors whose /proc/self/fd link text equals path exactly. The path
// must be spelled as the kernel reports it, with no doubled separators or links.
std::size_t fds_open_on(const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (stdfs::read_symlink(e.path(), ec).string() == path) ++n;
    }
    return n;
}

TEST_F(FsApp, HandlesAreResourcesClosedByIdAndAtExit) {
    const std::string f = l.docs + "/handle.bin";
    // create returns a rid. write on that rid reports the number of bytes written, 6 here, and
    // ftruncate with len 3 cuts the file to "abc" while exactly one descriptor stays open.
    auto rid = fs("create", {{"path", f}});
    ASSERT_TRUE(rid.ok) << rid.error();
    auto w = fs("write", {{"rid", rid.value}, {"data", shell::plugins::base64_encode("abcdef")}});
    ASSERT_TRUE(w.ok) << w.error();
    EXPECT_EQ(w.value, 6);
    ASSERT_TRUE(fs("ftruncate", {{"rid", rid.value}, {"len", 3}}).ok);
    EXPECT_EQ(read_file(f), "abc");
    EXPECT_EQ(fds_open_on(f), 1u);

    // Closing through plugin:resources releases the descriptor. A second close, or a write on the
    // same rid, gets the same error, which quotes the rid in its JSON form.
    auto closed = h->invoke("plugin:resources|close", {{"rid", rid.value}});
    ASSERT_TRUE(closed.ok) << closed.error();
    EXPECT_EQ(fds_open_on(f), 0u);
    auto again = h->invoke("plugin:resources|close", {{"rid", rid.value}});
    EXPECT_EQ(again.error(), "no open resource has the id " + rid.value.dump());
    EXPECT_EQ(fs("write", {{"rid", rid.value}, {"data", ""}}).error(), again.error());

    // A line reader: lines without their ends, then null; a file handle is no line reader.
    write_file(l.docs + "/lines.txt", "one\r\ntwo\n\nlast");
    auto lines = fs("read_text_file_lines", {{"path", l.docs + "/lines.txt"}});
    ASSERT_TRUE(lines.ok) << lines.error();
    std::vector<Json> got;
    // Six reads, while the file holds four lines. "\r\n" and "\n" both end a line, an empty line
    // comes back as "", the last line is returned without a line end, and every read after that
    // returns null.
    for (int i = 0; i < 6; ++i) got.push_back(fs("read_text_file_lines_next", {{"rid", lines.value}}).value);
    EXPECT_EQ(got, (std::vector<Json>{"one", "two", "", "last", nullptr, nullptr}));
    auto other = fs("create", {{"path", l.docs + "/other.bin"}});
    // A file handle's rid is refused by read_text_file_lines_next.
    EXPECT_FALSE(fs("read_text_file_lines_next", {{"rid", other.value}}).ok);

    // Whatever is still open is closed when the application ends.
    EXPECT_EQ(fds_open_on(l.docs + "/lines.txt"), 1u);
    EXPECT_EQ(fds_open_on(l.docs + "/other.bin"), 1u);
    // Destroying the harness must close the line reader and the file handle that were never
    // closed.
    h.reset();
    EXPECT_EQ(fds_open_on(l.docs + "/lines.txt"), 0u);
    EXPECT_EQ(fds_open_on(l.docs + "/other.bin"), 0u);
}

TEST_F(FsApp, WatchSendsChangesToTheCallingWindowUntilClosed) {
    auto rid = fs("watch", {{"path", l.docs + "/sub"}});
    ASSERT_TRUE(rid.ok) << rid.error();
    write_file(l.docs + "/sub/new.pdf", "n");
    // The event goes to the "main" window and carries the watch's rid, the kind and the full path.
    ASSERT_TRUE(h->wait_for_events(1, std::chrono::seconds(10)));
    auto ev = h->events().front();
    EXPECT_EQ(ev.event, "fs-watch");
    EXPECT_EQ(ev.target, "main");
    EXPECT_EQ(ev.payload["rid"], rid.value);
    EXPECT_EQ(ev.payload["kind"], "create");
    EXPECT_EQ(ev.payload["path"], l.docs + "/sub/new.pdf");

    ASSERT_TRUE(h->invoke("plugin:resources|close", {{"rid", rid.value}}).ok);
    std::size_t before = h->events().size();
    write_file(l.docs + "/sub/after.pdf", "n");
    // After the close, no event may arrive within 200 ms; a late event would still pass this
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h->events().size(), before);
}

TEST_F(FsApp, RecursiveWatchFollowsNewFoldersButNoLinks) {
    // The link to the outside folder exists before the watch starts, so a recursive watch that
    // followed links would pick it up at once.
    stdfs::create_directory_symlink(l.outside, l.docs + "/sub/outlink");
    auto rid = fs("watch", {{"path", l.docs + "/sub"}, {"recursive", true}});
    ASSERT_TRUE(rid.ok) << rid.error();
    stdfs::create_directory(l.docs + "/sub/fresh");
    ASSERT_TRUE(h->wait_for_events(1, std::chrono::seconds(10)));
    // Give the watcher a moment to add the new folder before writing into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both files are written, but only the one in fresh may be reported. No event may name a path
    // under the outside folder or through outlink/.
    write_file(l.outside + "/ignored.txt", "x");
    write_file(l.docs + "/sub/fresh/inner.pdf", "x");
    bool seen_inner = false;
    for (int i = 0; i < 100 && !seen_inner; ++i) {
        for (const auto& e : h->events()) {
            EXPECT_EQ(e.payload["path"].get<std::string>().find(l.outside), std::string::npos);
            EXPECT_EQ(e.payload["path"].get<std::string>().find("outlink/"), std::string::npos);
            if (e.payload["path"] == l.docs + "/sub/fresh/inner.pdf") seen_inner = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen_inner);
}

// A sub-folder of a recursive watch swapped for a link (to another watched folder) between its
// event and the watcher's open: the new folder is opened beneath the watched one without
// following any link, so events of the folder the link leads to never come under its name.
TEST_F(FsApp, ARecursiveWatchNeverFollowsAFolderSwappedForALink) {
    const std::string base = l.docs + "/sub";
    stdfs::create_directories(base + "/x");
    stdfs::create_directories(base + "/y/fresh");
    auto rid = fs("watch", {{"path", base}, {"recursive", true}});
    ASSERT_TRUE(rid.ok) << rid.error();
    // Clears the seams on every exit from the test, including the early return of a failed ASSERT,
    // so no later test runs with the hook set.
    struct SeamsInUse {
        ~SeamsInUse() { shell::confine::seams() = {}; }
    } in_use;
    std::atomic<bool> swapped{false};
    // Runs just before the watcher opens the new folder "x/fresh". It renames x away and puts a
    // link x -> y in its place, so a lookup that followed links would open y/fresh under x's name.
    shell::confine::seams().before_open_beneath = [&](const std::string& relative) {
        if (relative != "x/fresh") return;
        stdfs::rename(base + "/x", base + "/x-moved");
        stdfs::create_directory_symlink("y", base + "/x");
        swapped = true;
    };
    stdfs::create_directory(base + "/x/fresh");
    // Waits up to about 2 seconds for the hook to fire.
    for (int i = 0; i < 200 && !swapped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(swapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher is done with the event
    write_file(base + "/y/fresh/inner.pdf", "x");
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        // The write in y/fresh must be reported under its own name, and never under x/fresh.
        for (const auto& e : h->events()) seen = seen || e.payload["path"] == base + "/y/fresh/inner.pdf";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << "the event came under another name";
    for (const auto& e : h->events()) EXPECT_NE(e.payload["path"], base + "/x/fresh/inner.pdf");
}

}  // namespace
