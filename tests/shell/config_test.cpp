/*
 * Checks the shell configuration layer against its fixture record. builtin_context must give a
 * context whose config, package and embedded extras hold the expected values. parse_config
 * followed by resolve_window_url must map window urls onto the frontend URL. make_context must
 * refuse each edited record, key or icon with an error that starts "configuration: " and names the
 * fault. SemVer::parse must accept complete versions and refuse malformed ones.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "identity.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, which is why FaultsFailTheContext asserts the text is not empty before using it.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The record lies two folders above the fixtures folder named by the ORV_FIXTURES build
// definition. The URL test and the fault test both read this same file.
const std::string kRecordPath = std::string(ORV_FIXTURES) + "/../../shell-config/config.json";

TEST(Config, BuiltInRecord) {
    auto ctx = shell::builtin_context();
    ASSERT_TRUE(ctx) << ctx.error();
    const auto& c = ctx->config;
    EXPECT_EQ(c.product_name, "Orvanta");
    EXPECT_EQ(ctx->package.name, "Orvanta");
    EXPECT_EQ(ctx->package.version, (shell::SemVer{0, 4, 1, "", ""}));
    EXPECT_EQ(c.identifier, orvanta::kAppIdentifier);
    EXPECT_EQ(c.frontend_url, "https://app.orvanta.pt/");
    EXPECT_EQ(c.dev_url, "http://localhost:3001/");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Orvanta");
    EXPECT_EQ(w.width, 1440);
    EXPECT_EQ(w.height, 900);
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_TRUE(w.devtools);
    // The main window resolves to the frontend URL itself, the same result the index.html case of
    // WindowUrlResolution expects.
    EXPECT_EQ(*shell::resolve_window_url(c, w), "https://app.orvanta.pt/");
    EXPECT_FALSE(c.global_script_interface);
    EXPECT_FALSE(c.gtk_application_id.has_value());
    EXPECT_FALSE(c.security.csp.has_value());
    EXPECT_EQ(c.security.pattern, "brownfield");
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.plugins["updater"]["endpoints"], shell::Json::array({"https://releases.orvanta.pt/releases/latest.json"}));
    // The key and the icon are compiled in when the build has them.
    if (!shell::embedded::updater_pubkey().empty()) {
        // Only the length is compared, so the check holds for whichever key the build embeds.
        EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), shell::kUpdaterPubkeyChars);
    }
    if (!shell::embedded::window_icon().empty()) {
        EXPECT_EQ(ctx->window_icon.size(), shell::kWindowIconBytes);
    }
}

TEST(Config, WindowUrlResolution) {
    auto c = shell::parse_config(read_file(kRecordPath));
    ASSERT_TRUE(c) << c.error();
    // One default WindowConfig is reused and only its url changes, so every case resolves against
    // the same parsed record.
    shell::WindowConfig w;
    // Four cases are covered. index.html maps to the bare frontend URL, a nested relative page is
    // appended under it, a path with a leading slash and a query is joined without a doubled
    // slash, and an absolute URL passes through unchanged.
    for (auto [url, want] : {std::pair{"index.html", "https://app.orvanta.pt/"},
                             std::pair{"settings/page.html", "https://app.orvanta.pt/settings/page.html"},
                             std::pair{"/x?y=1", "https://app.orvanta.pt/x?y=1"},
                             std::pair{"https://other.example/a", "https://other.example/a"}}) {
        w.url = url;
        auto r = shell::resolve_window_url(*c, w);
        ASSERT_TRUE(r) << url << ": " << r.error();
        EXPECT_EQ(*r, want);
    }
}

// Each edit of the built-in record must fail the context with a text naming the fault.
TEST(Config, FaultsFailTheContext) {
    const std::string good = read_file(kRecordPath);
    ASSERT_FALSE(good.empty());
    // Each call parses the untouched text afresh, applies one edit and serialises it again, so no
    // case sees another case's change.
    auto edited = [&](const std::function<void(shell::Json&)>& edit) {
        shell::Json j = shell::Json::parse(good);
        edit(j);
        return j.dump();
    };
    struct Case {
        std::string text;
        std::string key, icon;
        std::string names;
    };
    // The key is given as a single line. The expected text asks for a comment line and a key line,
    // so this case fails on its layout.
    const std::string key(152, 'A');
    const Case cases[] = {
        {"{not json", "", "", "not JSON"},
        {edited([](auto& j) { j["version"] = "0.4"; }), "", "", "semantic version"},
        {edited([](auto& j) { j["version"] = "0.04.1"; }), "", "", "leading zero"},
        {edited([](auto& j) { j["build"]["frontendUrl"] = "app.orvanta.pt"; }), "", "", "frontendUrl"},
        {edited([](auto& j) { j["build"]["devUrl"] = "ftp://localhost:3001/"; }), "", "", "devUrl"},
        {edited([](auto& j) { j["identifier"] = "orvanta"; }), "", "", "identifier"},
        {edited([](auto& j) { j["app"]["windows"].push_back(j["app"]["windows"][0]); }), "", "", "two windows"},
        {edited([](auto& j) { j["app"]["windows"][0]["width"] = "1440"; }), "", "", "width"},
        {edited([](auto& j) { j["plugins"]["updater"]["endpoints"][0] = "http://releases.orvanta.pt/x"; }), "", "",
         "https"},
        {good, "c2hvcnQ=", "", "public key"},
        {good, key, "", "comment line and a key line"},
        {good, "", std::string(100, '\0'), "4096 bytes"},
    };
    for (const auto& c : cases) {
        auto ctx = shell::make_context(c.text, c.key, c.icon);
        // Every case must fail. Its text must contain the named fault and begin with
        // "configuration: ", since rfind from position 0 is a prefix test.
        ASSERT_FALSE(ctx) << c.names;
        EXPECT_NE(ctx.error().find(c.names), std::string::npos) << ctx.error();
        EXPECT_EQ(ctx.error().rfind("configuration: ", 0), 0u) << ctx.error();
    }
}

TEST(SemVer, Parse) {
    // A full version keeps its pre-release and build parts apart, and to_string gives back the
    // text it was parsed from.
    auto v = shell::SemVer::parse("1.20.3-rc.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (shell::SemVer{1, 20, 3, "rc.1", "build.5"}));
    EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.5");
    // The refused forms include too few or too many core parts and leading zeros in a core or
    // numeric pre-release part. They also include an empty pre-release or build part, a
    // non-numeric or empty part, and a core part too large to hold.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3",
                            "1..3", "99999999999999999999.0.0"})
        EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
}

}  // namespace
