/*
 * Checks the os plugin in two ways: its locale-name conversion called directly, and its commands
 * invoked through a harness application that holds only this plugin, with the values expected of a
 * Linux host.
 */
#include "shell/plugins/os.h"

#include <gtest/gtest.h>

#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;
using shell::Json;

TEST(OsInfo, LocaleNamesBecomeLanguageTags) {
    // Each pair is a locale name and its expected tag: the underscore becomes a hyphen, the
    // codeset and modifier are dropped, and C, POSIX and empty names give no tag.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"pt_PT.UTF-8", "pt-PT"}, {"pt_PT.UTF-8@euro", "pt-PT"}, {"pt_PT@euro", "pt-PT"}, {"en", "en"},
        {"C", std::nullopt},      {"C.UTF-8", std::nullopt},     {"POSIX", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, tag] : cases) EXPECT_EQ(shell::plugins::os_info::bcp47(name), tag) << name;
}

TEST(OsPlugin, CommandsThroughTheApplication) {
    TempHome home;
    shell::Builder b;
    b.plugin(shell::plugins::os());
    shell::testing::Harness h(std::move(b), real_context(home.paths), home.paths);
    EXPECT_EQ(h.invoke("plugin:os|family").value, "unix");
    EXPECT_EQ(h.invoke("plugin:os|os_type").value, "linux");
    EXPECT_EQ(h.invoke("plugin:os|platform").value, "linux");
    EXPECT_EQ(h.invoke("plugin:os|exe_extension").value, "");
    EXPECT_EQ(h.invoke("plugin:os|arch").value, shell::plugins::os_info::arch());
    EXPECT_FALSE(h.invoke("plugin:os|version").value.get<std::string>().empty());
    auto locale = h.invoke("plugin:os|locale");
    ASSERT_TRUE(locale.ok);
    // Null is accepted because a C or POSIX host locale yields no tag.
    EXPECT_TRUE(locale.value.is_null() || locale.value.is_string());
    // The host name is not granted, and the plugin has no such command either.
    EXPECT_EQ(h.invoke("plugin:os|hostname").error(), "Command plugin:os|hostname not allowed by ACL");
}

}  // namespace
