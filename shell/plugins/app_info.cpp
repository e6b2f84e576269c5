/*
 * Answers the app plugin's name, version and identifier commands from the application's package
 * information and configuration. Any other command returns false, so the plugin wrapping it or the
 * shell deals with it.
 */
#include "shell/plugins/app_info.h"

#include "shell/app.h"

namespace shell::plugins {

namespace {

class AppInfoPlugin final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    std::vector<std::string> commands() const override { return {"name", "version", "identifier"}; }
    bool handle(std::string_view command, CommandCall call) override {
        AppHandle app = call.app();
        if (command == "name") {
            call.resolve(app.package().name);
        } else if (command == "version") {
            call.resolve(app.package().version.to_string());
        } else if (command == "identifier") {
            // The identifier comes from the configuration, not from the package information.
            call.resolve(app.context().config.identifier);
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> app_info() { return std::make_unique<AppInfoPlugin>(); }

}  // namespace shell::plugins
