/*
 * Tests path lookup and path string rules: `shell::Paths::resolve` takes an application identifier
 * and an environment lookup, and each test feeds it a fake environment from `env_of` so no real
 * variables are read. The `Paths` tests check that absolute XDG variables override the HOME-based
 * folders, that relative or empty ones fall back to them, and that identifiers able to leave the
 * base folder are refused. `PathOps` checks the `path_ops` functions against a table of
 * POSIX-style cases.
 */
#include "shell/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "shell/plugins/path.h"

namespace {

// The map is captured by value, so the lookup outlives the call; a name missing from the map reads
// as unset (nullopt), which is not the same as a variable set to "".
shell::Paths::Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Paths, XdgVariablesElseTheHomeFolder) {
    // With only HOME set, data and local_data both land in .local/share, and log gets a "logs"
    // folder under .local/state.
    auto p = shell::Paths::resolve("pt.orvanta.desktop", env_of({{"HOME", "/home/ana"}}));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->config, "/home/ana/.config/pt.orvanta.desktop");
    EXPECT_EQ(p->data, "/home/ana/.local/share/pt.orvanta.desktop");
    EXPECT_EQ(p->local_data, "/home/ana/.local/share/pt.orvanta.desktop");
    EXPECT_EQ(p->cache, "/home/ana/.cache/pt.orvanta.desktop");
    EXPECT_EQ(p->log, "/home/ana/.local/state/pt.orvanta.desktop/logs");

    auto q = shell::Paths::resolve("pt.orvanta.desktop",
                                   env_of({{"HOME", "/home/ana"},
                                           {"XDG_CONFIG_HOME", "/x/conf/"},
                                           {"XDG_DATA_HOME", "/x/data"},
                                           {"XDG_CACHE_HOME", "/x/cache"},
                                           {"XDG_STATE_HOME", "/x/state"}}));
    ASSERT_TRUE(q) << q.error();
    // The trailing slash in "/x/conf/" does not double up before the identifier.
    EXPECT_EQ(q->config, "/x/conf/pt.orvanta.desktop");
    EXPECT_EQ(q->data, "/x/data/pt.orvanta.desktop");
    EXPECT_EQ(q->cache, "/x/cache/pt.orvanta.desktop");
    EXPECT_EQ(q->log, "/x/state/pt.orvanta.desktop/logs");
}

TEST(Paths, RelativeOrEmptyVariablesAreIgnored) {
    // "rel/cache" is relative and XDG_DATA_HOME is empty, so both fall back to the HOME defaults.
    auto p = shell::Paths::resolve("a.b.c", env_of({{"HOME", "/h"}, {"XDG_CACHE_HOME", "rel/cache"}, {"XDG_DATA_HOME", ""}}));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->cache, "/h/.cache/a.b.c");
    EXPECT_EQ(p->data, "/h/.local/share/a.b.c");
}

TEST(Paths, IdentifierThatWouldLeaveTheBaseFolderIsRefused) {
    for (const char* id : {"", "..", "a/b", "."}) EXPECT_FALSE(shell::Paths::resolve(id, env_of({{"HOME", "/h"}}))) << id;
}

struct PathCase {
    const char* op;
    std::vector<std::string> in;
    std::string want;
};

TEST(PathOps, PosixRules) {
    using namespace shell::plugins::path_ops;
    // Example: "/a//b/./c/../d/" loses the doubled slash, the ".", the "c/.." pair and the
    // trailing slash, giving "/a/b/d"; ".." stops at "/" in an absolute path but is kept in a
    // relative one.
    const PathCase cases[] = {
        {"normalize", {""}, "."},
        {"normalize", {"/a//b/./c/../d/"}, "/a/b/d"},
        {"normalize", {"../../a/.."}, "../.."},
        {"normalize", {"/../.."}, "/"},
        {"normalize", {"a/b/../../.."}, ".."},
        {"join", {"/a", "", "b/", "../c"}, "/a/c"},
        {"join", {"", ""}, "."},
        {"resolve", {"a", "/b", "c/..", "d"}, "/b/d"},
        {"resolve", {"x"}, "/cwd/x"},
        {"resolve", {}, "/cwd"},
        {"dirname", {"/a/b/"}, "/a"},
        {"dirname", {"/a"}, "/"},
        {"dirname", {"a"}, "."},
        {"dirname", {"//"}, "/"},
        {"dirname", {"a//b"}, "a"},
        {"basename", {"/a/doc.pdf"}, "doc.pdf"},
        {"basename", {"/a/dir/"}, "dir"},
        {"basename", {"/"}, ""},
        {"basename", {"/a/doc.pdf", ".pdf"}, "doc"},
        {"basename", {"/a/.pdf", ".pdf"}, ".pdf"},
        {"extname", {"/a/doc.tar.gz"}, "gz"},
        {"extname", {"/a/.bashrc"}, ""},
        {"extname", {"/a.b/c"}, ""},
        {"extname", {"c."}, ""},
    };
    for (const auto& c : cases) {
        std::string op = c.op, got;
        if (op == "normalize") got = normalize(c.in[0]);
        if (op == "join") got = join(c.in);
        // "/cwd" stands in for the working folder, and an absolute segment such as "/b" starts
        // over from that segment.
        if (op == "resolve") got = resolve(c.in, "/cwd");
        if (op == "dirname") got = dirname(c.in[0]);
        // The second input is a suffix to strip, but "/a/.pdf" keeps ".pdf" because stripping it
        // would leave an empty name.
        if (op == "basename") got = basename(c.in[0], c.in.size() > 1 ? c.in[1] : "");
        if (op == "extname") got = extname(c.in[0]);
        EXPECT_EQ(got, c.want) << op << " " << (c.in.empty() ? "" : c.in[0]);
    }
    EXPECT_TRUE(is_absolute("/x"));
    EXPECT_FALSE(is_absolute("x/"));
    EXPECT_FALSE(is_absolute(""));
}

}  // namespace
