#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

TEST(Bridge, CommandFromSchemePath) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/citius_sync", "citius_sync"},
        {"/plugin%3Aevent%7Clisten", "plugin:event|listen"},
        {"/citius_sync%20", "citius_sync "},
        {"/a/b", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"citius_sync", std::nullopt},
        {"/%FF%FE", std::nullopt},
        {"/a%00b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::bridge::command_from_path(c.path), c.want) << c.path;
}

TEST(Bridge, DeliveryScriptIsOneCallWithJsonArguments) {
    shell::detail::Delivery d{"main", "citius-sync", shell::Json{{"text", "a\u2028b</script>\"'"}}, {3, 4}};
    EXPECT_EQ(shell::bridge::delivery_script(d),
              "window.__orvBridge.deliver([3,4],\"citius-sync\",{\"text\":\"a\\u2028b</script>\\\"'\"})");
}

TEST(Bridge, ScriptCarriesTheTokenAndTheOneName) {
    std::string t = shell::bridge::new_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_NE(t, shell::bridge::new_token());
    std::string s = shell::bridge::script(t);
    EXPECT_NE(s.find("'" + t + "'"), std::string::npos);
    EXPECT_EQ(s.find("@TOKEN@"), std::string::npos);
    EXPECT_NE(s.find("const NAME = '__orvBridge'"), std::string::npos);
}

}  // namespace
