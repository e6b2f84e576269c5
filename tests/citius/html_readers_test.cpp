// Every page reader over outside input of any shape: the fuzz targets' seeds each reach their
// reader's result, the kept crash inputs go through every reader, and a page nested past the
// nesting bound gives each reader its ordinary empty result with the client working on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "citius/client.h"
#include "citius/html_nesting.h"
#include "fake_portal/fake_portal.h"
#include "fuzz/readers.h"

namespace {

namespace fs = std::filesystem;
using fake_portal::FakePortal;
using fake_portal::Response;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fixture(const std::string& name) { return read_file(fs::path(ORV_FIXTURES) / name); }

TEST(FuzzSeeds, EverySeedReachesItsReadersResult) {
    std::ifstream targets(ORV_FUZZ_TARGETS);
    ASSERT_TRUE(targets) << ORV_FUZZ_TARGETS;
    std::size_t checked = 0;
    for (std::string line; std::getline(targets, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, max_len, timeout, rss;
        fields >> name >> max_len >> timeout >> rss;
        const orv_fuzz::Reader* reader = orv_fuzz::find_reader(name);
        std::vector<std::string> seeds;
        for (std::string seed; fields >> seed;) seeds.push_back(seed);
        EXPECT_FALSE(seeds.empty()) << name;
        for (const std::string& seed : seeds) {
            ASSERT_TRUE(fs::is_regular_file(fs::path(ORV_FIXTURES) / seed)) << name << ": " << seed;
            if (!reader) continue;  // the HTML layer's own targets take any page
            EXPECT_TRUE(reader->run(fixture(seed))) << name << " found nothing in " << seed;
            ++checked;
        }
    }
    EXPECT_GE(checked, std::size(orv_fuzz::kReaders));
}

// The inputs that once crashed a reader or the parser, through every reader: each reader
// aborts the test when its result breaks what it promises (text that is UTF-8, ids that are
// not empty, ...).
TEST(CrashInputs, GoThroughEveryReader) {
    std::size_t inputs = 0;
    for (const auto& e : fs::directory_iterator(fs::path(ORV_FIXTURES) / "crashes")) {
        const std::string input = read_file(e.path());
        SCOPED_TRACE(e.path().filename().string());
        for (const orv_fuzz::Reader& reader : orv_fuzz::kReaders) (void)reader.run(input);
        const auto fragment = citius::html::Document::parse_fragment(input);
        EXPECT_EQ(fragment.root().tag_name(), "html");
        ++inputs;
    }
    EXPECT_GE(inputs, 3u);
}

// Divs nested three times past the bound around some text.
std::string nested_page() {
    const std::size_t depth = 3 * citius::html::nesting::kMaxDepth;
    std::string page = "<!DOCTYPE html><html><body>";
    for (std::size_t i = 0; i < depth; ++i) page += "<div class=d>";
    page += "deep";
    for (std::size_t i = 0; i < depth; ++i) page += "</div>";
    return page + "</body></html>";
}

struct ReaderPath {
    const char* name;
    const char* method;
    const char* path;
    const char* fixture;
    // What the reader found (0 for its empty result), or -1 when it failed.
    std::function<long(citius::client::CitiusClient&)> read;
};

template <typename T>
long count(const citius::Result<std::vector<T>>& r) {
    return r ? static_cast<long>(r->size()) : -1;
}

class NestedPastTheBound : public testing::TestWithParam<ReaderPath> {};

TEST_P(NestedPastTheBound, GivesTheEmptyResultAndTheNextRequestWorks) {
    const ReaderPath& p = GetParam();
    FakePortal portal;
    auto client = portal.client();
    portal.on(p.method, p.path, Response::html(nested_page()));
    EXPECT_EQ(p.read(client), 0);
    portal.on(p.method, p.path, Response::html(fixture(p.fixture)));
    EXPECT_GT(p.read(client), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Html, NestedPastTheBound,
    testing::Values(
        ReaderPath{"ProcessosTree", "POST", "/habilus/Ajax/TreeElements.ashx", "processos/tree_sections.html",
                   [](citius::client::CitiusClient& c) -> long {
                       auto body = citius::processos::tree_elements(c, {{"type", "court"}});
                       if (!body) return -1;
                       return static_cast<long>(citius::processos::parse_tree_spans(*body, "section").size());
                   }},
        ReaderPath{"Parties", "GET", "/habilus/myhabilus/i.aspx", "parties/intervenientes.html",
                   [](citius::client::CitiusClient& c) {
                       return count(citius::parties::fetch_intervenientes_tree(c, "1", "2"));
                   }},
        ReaderPath{"PartyDetail", "GET", "/habilus/myhabilus/id.aspx", "parties/interveniente.html",
                   [](citius::client::CitiusClient& c) -> long {
                       auto d = citius::parties::fetch_party_detail(c, "1");
                       return d ? static_cast<long>(d->contacts.size()) : -1;
                   }},
        ReaderPath{"CaseHeader", "GET", "/habilus/myhabilus/dp.aspx", "case/dp.html",
                   [](citius::client::CitiusClient& c) -> long {
                       auto h = citius::detail::fetch_case_header(c, "1", "2");
                       if (!h) return -1;
                       return std::holds_alternative<citius::detail::CaseHeader>(*h) ? 1 : 0;
                   }},
        ReaderPath{"History", "GET", "/habilus/myhabilus/h.aspx", "case/h_rows.html",
                   [](citius::client::CitiusClient& c) {
                       return count(citius::historico::walk_historico(c, "1", "2", {}));
                   }},
        ReaderPath{"Notifications", "GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx",
                   "case/notifications.html",
                   [](citius::client::CitiusClient& c) {
                       return count(citius::notifications::fetch_unread_notifications(c));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
