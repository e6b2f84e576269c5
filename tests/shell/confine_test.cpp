// The confinement helper on its own: where paths lead beneath a root, that a place keeps acting
// on what was walked when links and folders are swapped afterwards or between two steps, the
// folders it creates, removals that never follow links, the roots that stay where their names
// say, the documents folder as a root of its own, what is opened for its bytes, and the
// pattern match of path scopes.
#include "shell/confine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using shell::confine::Follow;
using shell::confine::Place;
using shell::confine::Refusal;
using shell::confine::Roots;

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string& p, const std::string& text) {
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// root/{a/file, a/sub/}, links inside to inside and to outside, and an outside folder.
struct Tree : ::testing::Test {
    std::string top, root, out;
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "orv-confine-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        top = stdfs::canonical(tmpl).string();
        root = top + "/root";
        out = top + "/out";
        put(root + "/a/file", "inside");
        stdfs::create_directories(root + "/a/sub");
        put(out + "/secret", "secret");
        stdfs::create_directory_symlink("a", root + "/rel");                 // inside, relative
        stdfs::create_directory_symlink(root + "/a", root + "/abs");         // inside, absolute
        stdfs::create_directory_symlink(out, root + "/outdir");              // outside
        stdfs::create_symlink("../../out/secret", root + "/a/outfile");      // outside, relative
        stdfs::create_symlink(root + "/a/loop2", root + "/a/loop1");
        stdfs::create_symlink(root + "/a/loop1", root + "/a/loop2");
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(top, ec);
    }
    Roots roots() const { return Roots({root}); }
};

TEST_F(Tree, WhereAPathLeads) {
    struct Case {
        std::string path;
        Follow follow;
        std::string place;     // the canonical path, when it stays beneath the root
        Refusal::Kind refusal; // else
        std::string says = {}; // a part of the refusal's text or where it leads
    };
    const auto R = [&](std::string s) { return root + s; };
    const std::vector<Case> cases = {
        {R("/a/file"), Follow::All, R("/a/file"), {}},
        {R("//a/./file"), Follow::All, R("/a/file"), {}},
        {"/.." + R("/a/file"), Follow::All, R("/a/file"), {}},
        {R("/a/sub/../file"), Follow::All, R("/a/file"), {}},
        {R("/a/missing/../file"), Follow::All, R("/a/file"), {}},
        {R("/rel/file"), Follow::All, R("/a/file"), {}},
        {R("/abs/file"), Follow::All, R("/a/file"), {}},
        {R("/a/missing/deeper"), Follow::All, R("/a/missing/deeper"), {}},
        {R("/a/file/x"), Follow::All, R("/a/file/x"), {}},
        {R(""), Follow::All, R(""), {}},
        {R("/a/outfile"), Follow::NotLast, R("/a/outfile"), {}},
        {R("/outdir/secret"), Follow::All, "", Refusal::Kind::Outside, out + "/secret"},
        {R("/outdir/secret"), Follow::NotLast, "", Refusal::Kind::Outside, out + "/secret"},
        {R("/a/outfile"), Follow::All, "", Refusal::Kind::Outside, out + "/secret"},
        {R("/outdir/.."), Follow::All, "", Refusal::Kind::Outside, top},  // ".." from where the link leads
        {R("/.."), Follow::All, "", Refusal::Kind::Outside, top},
        {R("/../root/a/file"), Follow::All, R("/a/file"), {}},
        {root + "-evil/a", Follow::All, "", Refusal::Kind::Outside, root + "-evil/a"},
        {R("/a/loop1"), Follow::All, "", Refusal::Kind::Invalid, "too many levels of symbolic links"},
        {"a/file", Follow::All, "", Refusal::Kind::Invalid, "must be absolute"},
        {root + std::string("/a\0/file", 8), Follow::All, "", Refusal::Kind::Invalid, "NUL"},
        {"/" + std::string(5000, 'x'), Follow::All, "", Refusal::Kind::Invalid, "longer than 4095 bytes"},
    };
    for (const auto& c : cases) {
        auto r = shell::confine::resolve(c.path, roots(), c.follow);
        if (!c.place.empty()) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().text << r.error().resolved;
            EXPECT_EQ(r->path(), c.place) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path << " -> " << r->path();
            EXPECT_EQ(r.error().kind, c.refusal) << c.path;
            const std::string& text = c.refusal == Refusal::Kind::Outside ? r.error().resolved : r.error().text;
            EXPECT_NE(text.find(c.says), std::string::npos) << c.path << ": " << text;
        }
    }
}

TEST_F(Tree, ARootThatIsALinkIsNamedAsGivenAndFoundByWhereItLies) {
    stdfs::create_directory_symlink(root, top + "/alias");
    const Roots via_alias({top + "/alias"});
    for (const std::string& p : {top + "/alias/a/file", root + "/a/file"}) {
        auto r = shell::confine::resolve(p, via_alias);
        ASSERT_TRUE(r) << p << ": " << r.error().text;
        EXPECT_EQ(r->path(), top + "/alias/a/file");
    }
}

// The deterministic form of the race: the path is walked, then its folder and its file are
// swapped for links to the outside; the place still acts on what was walked.
TEST_F(Tree, APlaceActsOnWhatWasWalkedWhateverIsSwappedInLater) {
    auto file = shell::confine::resolve(root + "/a/file", roots());
    auto fresh = shell::confine::resolve(root + "/a/new", roots());
    ASSERT_TRUE(file && fresh);
    stdfs::rename(root + "/a", root + "/a-moved");
    stdfs::create_directory_symlink(out, root + "/a");

    shell::confine::Fd f = file->open(O_RDONLY);
    ASSERT_TRUE(f) << std::strerror(errno);
    std::string text;
    ASSERT_EQ(shell::confine::read_at_most(f.get(), 100, text), 0);
    EXPECT_EQ(text, "inside");
    ASSERT_TRUE(fresh->open(O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(stdfs::exists(root + "/a-moved/new"));
    EXPECT_FALSE(stdfs::exists(out + "/new"));

    // A last component that became a link is not followed: refused, nothing outside touched.
    stdfs::rename(root + "/a-moved/file", root + "/a-moved/file.old");
    stdfs::create_symlink(out + "/secret", root + "/a-moved/file");
    EXPECT_FALSE(file->open(O_WRONLY | O_TRUNC));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(file->open(O_PATH));
    struct stat st {};
    ASSERT_EQ(file->stat(st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(out + "/secret"), "secret");
}

TEST_F(Tree, MissingFoldersAreMadeThroughDescriptors) {
    // Beneath a root that does not exist yet, the root is made by name.
    const std::string fresh_root = top + "/later/root";
    auto p = shell::confine::resolve(fresh_root + "/x/y/z.txt", Roots({fresh_root}));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->parent_exists());
    EXPECT_FALSE(p->open(O_WRONLY | O_CREAT));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(p->create_parents(), 0) << std::strerror(errno);
    ASSERT_TRUE(p->open(O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(stdfs::is_regular_file(fresh_root + "/x/y/z.txt"));

    // A missing folder that turns up as a link before it is made is not gone through.
    auto q = shell::confine::resolve(root + "/n/deeper/f", roots());
    ASSERT_TRUE(q);
    stdfs::create_directory_symlink(out, root + "/n");
    EXPECT_NE(q->create_parents(), 0);
    EXPECT_FALSE(stdfs::exists(out + "/deeper"));
}

// A planted link renamed over a root would make everything beneath it lie outside.
TEST_F(Tree, NothingIsRenamedOntoARoot) {
    stdfs::create_directories(top + "/other");
    const Roots both({root, top + "/other"});
    stdfs::create_directory_symlink(out, top + "/other/planted");
    stdfs::rename(root, top + "/other/moved-away");  // what a page could do first
    auto from = shell::confine::resolve(top + "/other/planted", both, Follow::NotLast);
    auto to = shell::confine::resolve(root, both, Follow::NotLast);
    ASSERT_TRUE(from && to);
    EXPECT_TRUE(to->is_root());
    EXPECT_NE(shell::confine::rename(*from, *to), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
    // Nor is anything written in the folder that holds a root.
    std::string temp;
    EXPECT_FALSE(to->create_temporary("tmp", temp));
    EXPECT_FALSE(to->beside("x").open(O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(stdfs::exists(top + "/x"));
}

// Resets the test seams when it goes.
struct SeamsInUse {
    ~SeamsInUse() { shell::confine::seams() = {}; }
};

// A folder swapped for a link (to another folder beneath the same root) between two steps of
// the walk: going back up with ".." opens the folders again from the root, and must not follow
// the link there.
TEST_F(Tree, AFolderSwappedForALinkBetweenTwoStepsIsNotFollowed) {
    put(root + "/other/file", "other");
    const SeamsInUse in_use;
    shell::confine::seams().after_step = [&](const std::string& walked) {
        if (walked != "a/sub") return;
        stdfs::rename(root + "/a", root + "/a-moved");
        stdfs::create_directory_symlink("other", root + "/a");
    };
    auto r = shell::confine::resolve(root + "/a/sub/../file", roots());
    if (r) {
        shell::confine::Fd f = r->open(O_RDONLY);
        std::string text;
        if (f) (void)shell::confine::read_at_most(f.get(), 100, text);
        FAIL() << r->path() << " holds \"" << text << "\"";
    }
    EXPECT_EQ(r.error().kind, Refusal::Kind::System);
    EXPECT_NE(r.error().text.find(std::strerror(ELOOP)), std::string::npos) << r.error().text;
}

// The per-user folders of Roots::of beneath `top`.
shell::Paths paths_in(const std::string& top) {
    shell::Paths p;
    p.home = top + "/home";
    p.config = top + "/config/id";
    p.data = top + "/data/id";
    p.local_data = p.data;
    p.cache = top + "/cache/id";
    p.log = top + "/state/id/logs";
    return p;
}

// The documents folder (the cache folder's "citius") is trusted by its name as the per-user
// folders are: it may be a link to a folder elsewhere, and every path to it, by its name or by
// where it lies, takes the form <cache>/citius/... that the scopes name.
TEST_F(Tree, TheDocumentsFolderMayBeALink) {
    const shell::Paths p = paths_in(top);
    const std::string cache = p.cache, docs = p.documents(), disk = top + "/disk/documents";
    put(disk + "/x.pdf", "document");
    stdfs::create_directories(cache + "/case_documents");
    stdfs::create_directory_symlink(disk, docs);
    stdfs::create_directory_symlink("../citius", cache + "/case_documents/up");
    stdfs::create_directory_symlink(out, disk + "/out");
    const Roots roots = Roots::of(p);

    struct Case {
        std::string path;
        Follow follow;
        std::string place;  // empty: refused as outside
    };
    const std::vector<Case> cases = {
        {docs + "/x.pdf", Follow::All, docs + "/x.pdf"},
        {disk + "/x.pdf", Follow::All, docs + "/x.pdf"},  // where the link leads
        {cache + "/case_documents/../citius/x.pdf", Follow::All, docs + "/x.pdf"},
        {cache + "/case_documents/up/x.pdf", Follow::All, docs + "/x.pdf"},
        {docs + "/../citius/new.pdf", Follow::All, docs + "/new.pdf"},
        {docs + "/..", Follow::All, cache},
        {docs, Follow::NotLast, docs},
        {docs + "/out/secret", Follow::All, ""},  // beneath it, links are walked as anywhere
    };
    for (const auto& c : cases) {
        auto r = shell::confine::resolve(c.path, roots, c.follow);
        if (c.place.empty()) {
            EXPECT_FALSE(r) << c.path << " -> " << r->path();
            continue;
        }
        ASSERT_TRUE(r) << c.path << ": " << r.error().text << r.error().resolved;
        EXPECT_EQ(r->path(), c.place) << c.path;
        EXPECT_EQ(r->is_root(), c.place == docs || c.place == cache) << c.path;
    }
    auto doc = shell::confine::resolve(docs + "/x.pdf", roots);
    ASSERT_TRUE(doc);
    shell::confine::Fd f = doc->open_file(O_RDONLY);
    std::string text;
    ASSERT_TRUE(f) << std::strerror(errno);
    ASSERT_EQ(shell::confine::read_at_most(f.get(), 100, text), 0);
    EXPECT_EQ(text, "document");
    // Beneath the cache folder alone, the same link leads outside.
    EXPECT_FALSE(shell::confine::resolve(docs + "/x.pdf", Roots({cache})));

    // A link to a folder inside the cache: that folder's own path is the documents folder too,
    // so it cannot be moved away from under the link.
    stdfs::remove(docs);
    stdfs::create_directories(cache + "/kept");
    stdfs::create_directory_symlink("kept", docs);
    const Roots inside = Roots::of(p);
    auto kept = shell::confine::resolve(cache + "/kept/x.pdf", inside);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->path(), docs + "/x.pdf");
    auto folder = shell::confine::resolve(cache + "/kept", inside, Follow::NotLast);
    auto away = shell::confine::resolve(cache + "/moved", inside, Follow::NotLast);
    ASSERT_TRUE(folder && away);
    EXPECT_TRUE(folder->is_root());
    EXPECT_NE(shell::confine::rename(*folder, *away), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(stdfs::is_directory(cache + "/kept"));
}

// A per-user folder's own path, the documents folder's included, is neither moved, removed nor
// taken by a file, whether the folder exists yet or not; it may still be made as a folder.
TEST_F(Tree, RootsStayWhereTheirNamesSay) {
    const shell::Paths p = paths_in(top);
    stdfs::create_directories(p.cache);
    const Roots roots = Roots::of(p);
    for (const std::string& folder : {p.config, p.documents()}) {
        SCOPED_TRACE(folder);
        auto self = shell::confine::resolve(folder, roots, Follow::NotLast);
        auto elsewhere = shell::confine::resolve(p.cache + "/elsewhere", roots, Follow::NotLast);
        ASSERT_TRUE(self && elsewhere);
        ASSERT_TRUE(self->is_root());
        for (int flags : {O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
            EXPECT_FALSE(self->open(flags, 0644));
            EXPECT_EQ(errno, EBUSY);
            EXPECT_FALSE(self->open_file(flags, 0644));
        }
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder)));

        ASSERT_EQ(self->create_parents(), 0) << std::strerror(errno);
        ASSERT_EQ(self->make_folder(), 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(self->stat(st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(self->open(O_PATH | O_DIRECTORY));

        EXPECT_NE(shell::confine::rename(*self, *elsewhere), 0);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_NE(self->remove(true), 0);
        EXPECT_EQ(errno, EBUSY);
        put(folder + "/kept", "k");
        EXPECT_NE(self->remove_tree(), 0);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(slurp(folder + "/kept"), "k");  // not emptied either
        EXPECT_FALSE(stdfs::exists(p.cache + "/elsewhere"));
    }
}

// Only a regular file is handed on to be read or written: a fifo or a socket could hold the
// reader or the writer for ever. What the descriptor is decides, before O_NONBLOCK is cleared.
TEST_F(Tree, OnlyRegularFilesAreOpenedForTheirBytes) {
    ASSERT_EQ(::mkfifo((root + "/a/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root + "/a/lonely").c_str(), 0600), 0);  // nobody reads it
    const shell::confine::Fd reader(::open((root + "/a/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const shell::confine::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = root + "/a/sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* name;
        int flags;
        int err;  // 0: opened
    };
    const std::vector<Case> cases = {
        {"file", O_RDONLY, 0},
        {"file", O_WRONLY | O_APPEND, 0},
        {"new", O_WRONLY | O_CREAT, 0},
        {"pipe", O_RDONLY, shell::confine::kNotRegularFile},
        {"pipe", O_WRONLY | O_TRUNC, shell::confine::kNotRegularFile},
        {"lonely", O_WRONLY, shell::confine::kNotRegularFile},
        {"sock", O_RDONLY, shell::confine::kNotRegularFile},
        {"sub", O_RDONLY, EISDIR},
    };
    for (const auto& c : cases) {
        auto place = shell::confine::resolve(root + "/a/" + c.name, roots());
        ASSERT_TRUE(place) << c.name;
        errno = 0;
        shell::confine::Fd f = place->open_file(c.flags, 0644);
        if (c.err == 0) {
            ASSERT_TRUE(f) << c.name << ": " << shell::confine::describe(errno);
            EXPECT_EQ(::fcntl(f.get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        } else {
            EXPECT_FALSE(f) << c.name;
            EXPECT_EQ(errno, c.err) << c.name << ": " << shell::confine::describe(errno);
        }
    }
    EXPECT_EQ(shell::confine::describe(shell::confine::kNotRegularFile), "it is not a regular file");
    EXPECT_EQ(shell::confine::describe(ENOENT), std::strerror(ENOENT));
}

TEST_F(Tree, RemovingATreeRemovesLinksAsLinks) {
    put(root + "/a/sub/deep/f", "x");
    stdfs::create_directory_symlink(out, root + "/a/sub/deep/escape");
    stdfs::create_symlink(out + "/secret", root + "/a/sub/secret-link");
    auto p = shell::confine::resolve(root + "/a/sub", roots(), Follow::NotLast);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->remove_tree(), 0) << std::strerror(errno);
    EXPECT_FALSE(stdfs::exists(root + "/a/sub"));
    EXPECT_EQ(slurp(out + "/secret"), "secret");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(out), stdfs::directory_iterator()), 1);
}

TEST_F(Tree, ATemporaryReplacesThePlaceWhole) {
    auto p = shell::confine::resolve(root + "/a/file", roots());
    ASSERT_TRUE(p);
    std::string temp;
    shell::confine::Fd f = p->create_temporary("tmp", temp);
    ASSERT_TRUE(f);
    EXPECT_TRUE(temp.starts_with(".file.tmp-")) << temp;
    ASSERT_EQ(shell::confine::write_all(f.get(), "new"), 0);
    f.reset();
    ASSERT_EQ(p->replace_with(temp), 0);
    EXPECT_EQ(slurp(root + "/a/file"), "new");
    EXPECT_FALSE(stdfs::exists(root + "/a/" + temp));
}

TEST(ConfineRead, AtMostOneByteMoreThanAsked) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([w = fds[1]] {
        (void)shell::confine::write_all(w, std::string(1000, 'x'));
        ::close(w);
    });
    std::string got;
    EXPECT_EQ(shell::confine::read_at_most(fds[0], 10, got), 0);
    EXPECT_EQ(got.size(), 11u);  // enough to tell "more than 10" from "10"
    ::close(fds[0]);
    writer.join();
}

// A whole file is refused when its size says it is larger, and when more arrives than it said
// (a pipe says nothing).
TEST(ConfineRead, AWholeFileHasALimit) {
    std::string tmpl = (stdfs::temp_directory_path() / "orv-confine-read-XXXXXX").string();
    const shell::confine::Fd file(::mkstemp(tmpl.data()));
    ASSERT_TRUE(file);
    ::unlink(tmpl.c_str());
    std::string got;
    ASSERT_EQ(::ftruncate(file.get(), 10), 0);
    EXPECT_EQ(shell::confine::read_whole(file.get(), 10, got), 0);
    EXPECT_EQ(got, std::string(10, '\0'));
    ASSERT_EQ(::ftruncate(file.get(), 11), 0);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    got.clear();
    EXPECT_EQ(shell::confine::read_whole(file.get(), 10, got), EFBIG);
    EXPECT_TRUE(got.empty());  // refused before reading

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(shell::confine::write_all(fds[1], std::string(1000, 'x')), 0);
    ::close(fds[1]);
    got.clear();
    EXPECT_EQ(shell::confine::read_whole(fds[0], 10, got), EFBIG);
    EXPECT_EQ(got.size(), 11u);
    ::close(fds[0]);
}

TEST(ConfineScopes, PatternsMatchSegmentBySegment) {
    struct M {
        const char* pattern;
        const char* path;
        bool match;
    };
    const std::vector<M> table = {
        {"/a/*", "/a/b", true},        {"/a/*", "/a", false},           {"/a/*", "/a/b/c", false},
        {"/a/*.pdf", "/a/x.pdf", true}, {"/a/*.pdf", "/a/x.pdfx", false}, {"/a/x*y*z", "/a/xyyz", true},
        {"/a/**", "/a", true},          {"/a/**", "/a/b/c", true},        {"/a/**/z", "/a/b/c/z", true},
        {"/a/**/z", "/a/b/c", false},   {"/a", "/a", true},               {"/a", "/ab", false},
        {"/a/*", "/a/.hidden", true},
    };
    for (const auto& m : table)
        EXPECT_EQ(shell::confine::matches(m.pattern, m.path), m.match) << m.pattern << " ~ " << m.path;
}

TEST_F(Tree, DenyEntriesWinAndRefusalsNameThePath) {
    shell::CallScopes s;
    s.command.push_back({{{"path", root + "/a/*"}}, {{"path", root + "/a/secret*"}}});
    EXPECT_TRUE(shell::confine::check(root + "/a/notes.txt", s, roots()));
    EXPECT_FALSE(shell::confine::check(root + "/a/secret.txt", s, roots()));
    // A deny entry of the global scope wins over an allow entry of a command scope.
    s.command[0].deny.clear();
    s.global = shell::ScopeLists{{}, {{"path", root + "/a/notes*"}}};
    EXPECT_FALSE(shell::confine::check(root + "/a/notes.txt", s, roots()));
    EXPECT_TRUE(shell::confine::check(root + "/a/other.txt", s, roots()));
    EXPECT_EQ(shell::confine::check(root + "/rel/../a/x/..", s, roots()).error(),
              "forbidden path: \"" + root + "/rel/../a/x/..\" is outside the folders this command may use (it resolves to \"" +
                  root + "/a\")");
    // A pattern outside every root matches nothing.
    s.global = shell::ScopeLists{{{"path", out + "/*"}}, {}};
    EXPECT_FALSE(shell::confine::check(out + "/secret", s, roots()));
}

}  // namespace
