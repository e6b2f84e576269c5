// Fragments: parse_fragment against gumbo's own fragment mode, which is run in a child process
// so that its assertion failures cannot end the test. Over every fixture, the committed fuzz
// corpus and a table of tricky cases, both serialise to the same tree wherever gumbo's mode
// does not abort; the inputs that made it abort parse here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "citius/html.h"
#include "fuzz/fragment_reference.h"

namespace citius::html {
namespace {

namespace fs = std::filesystem;

using orv_fuzz::serialised;

orv_fuzz::GumboFragmentChild& gumbo() {
    static orv_fuzz::GumboFragmentChild child;
    return child;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under the fixtures, the committed fuzz corpus and ORV_EXTRA_CORPUS (folders
// separated by ':'), e.g. the working corpora of fuzz/run.
std::vector<fs::path> corpus_files() {
    std::vector<fs::path> roots = {ORV_FIXTURES, ORV_FUZZ_CORPUS};
    if (const char* extra = std::getenv("ORV_EXTRA_CORPUS")) {
        std::string list = extra;
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t to = std::min(list.find(':', from), list.size());
            if (to > from) roots.emplace_back(list.substr(from, to - from));
            from = to + 1;
        }
    }
    std::vector<fs::path> files;
    for (const fs::path& root : roots) {
        if (!fs::is_directory(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
}

TEST(Fragment, EqualsGumboFragmentModeOverFixturesAndCorpus) {
    std::size_t compared = 0, aborted = 0;
    const auto files = corpus_files();
    ASSERT_GT(files.size(), 20u);
    for (const fs::path& p : files) {
        const std::string input = read_file(p);
        const std::string ours = serialised(Document::parse_fragment(input));
        const auto theirs = gumbo().parse(input);
        if (!theirs) {
            ++aborted;
            continue;
        }
        ++compared;
        EXPECT_EQ(ours, *theirs) << p;
    }
    EXPECT_GT(compared, files.size() / 2);
    std::cout << compared << " compared, " << aborted << " aborted in gumbo's fragment mode\n";
}

struct Case {
    const char* name;
    const char* html;
};

class FragmentTable : public testing::TestWithParam<Case> {};

// Where a page's body differs from a fragment: closing the body, the object wrapper, frameset.
TEST_P(FragmentTable, EqualsGumboFragmentMode) {
    const std::string input = GetParam().html;
    const auto theirs = gumbo().parse(input);
    ASSERT_TRUE(theirs) << "gumbo's fragment mode aborted";
    EXPECT_EQ(serialised(Document::parse_fragment(input)), *theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Html, FragmentTable,
    testing::Values(
        Case{"Spans", "<span class=court id=1>A</span> <span class=court id=2>B</span>"},
        Case{"CommentAfterBodyEnd", "<div>a</body><!--c-->b</div>"},
        Case{"CommentAfterHtmlEnd", "<p>a</html><!--c--> <!--d-->"},
        Case{"StrayObjectEnd", "<span>a</object><!--c-->b</span>"},
        Case{"StrayObjectEndAfterBodyEnd", "<i>a</body><!--c--></object>b</i></object><!--d-->"},
        Case{"StrayObjectEndInUnknownElement", "<x-a></body><!></object>b</x-a>c"},
        Case{"ObjectInside", "<object><b>x</object>y</b>"},
        Case{"Frameset", "<frameset><frame></frameset>text"},
        Case{"BodyAttributes", "<body class=x>t</body>"},
        Case{"HtmlAttributes", "<html lang=pt><p>x"},
        Case{"HeadContent", "<title>t</title><meta charset=utf-8><style>p{}</style>x"},
        Case{"TableNoQuirks", "<p>a<table><tr><td>1</td></tr></table>"},
        Case{"LeadingBlanksAndBom", "\xEF\xBB\xBF  <span>x</span>"},
        Case{"Doctype", "<!DOCTYPE html><span>x</span>"},
        Case{"Foreign", "<svg><title>t</title><foreignObject><p>x</p></foreignObject></svg><math><mi>m</mi></math>"},
        // gumbo's fragment mode keeps HTML start tags inside svg and math as svg and math elements
        Case{"HtmlTagsInsideSvg", "<svg><g><p>x</p><span>y</span></g></svg><b>z</b>"},
        Case{"FontInsideMath", "<math><font color=red>x</font><div>y</div></math>"},
        Case{"Template", "<template><tr><td>x</td></tr></template>"},
        Case{"UnclosedFormatting", "<b><i>x</b>y</i>z"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citius::html
