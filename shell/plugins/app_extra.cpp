/*
 * Extends the "app" plugin with install-kind detection, listener registration, a multi-window flag
 * and the shell's version, and wraps another plugin that answers the remaining app commands.
 * AppPlugin lists its own five commands after the wrapped plugin's and passes initialization
 * straight through. It answers its own commands first and hands any other command to the wrapped
 * plugin. Listener registration and removal go to the shared core, with each listener tied to the
 * calling window's label. app_commands is the way in: it takes ownership of the wrapped plugin and
 * returns the new one.
 */
#include "shell/plugins/app_extra.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "shell/core.h"

namespace shell::plugins {

namespace {

// The checks run in this order, so an AppImage stored below /usr still reports "AppImage". The
// running program's path is read from the /proc/self/exe link: a program under, say, /opt or the
// home folder, or a link that cannot be read, gives null.
Json bundle_type() {
    // An AppImage runtime names its image in APPIMAGE; a Debian package installs below /usr.
    if (const char* a = std::getenv("APPIMAGE"); a != nullptr && *a != '\0') return "AppImage";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.string().starts_with("/usr/")) return "Deb";
    return nullptr;
}

class AppPlugin final : public Plugin {
public:
    explicit AppPlugin(std::unique_ptr<Plugin> base) : base_(std::move(base)) {}

    std::string_view name() const override { return "app"; }
    std::vector<std::string> commands() const override {
        std::vector<std::string> out = base_ ? base_->commands() : std::vector<std::string>{};
        for (const char* c : {"bundle_type", "register_listener", "remove_listener", "supports_multiple_windows",
                              "shell_version"})
            out.emplace_back(c);
        return out;
    }
    Expected<void> initialize(const AppHandle& app) override {
        return base_ ? base_->initialize(app) : Expected<void>{};
    }

    // Returns true for each command answered here. Any other command returns whatever the wrapped
    // plugin returns, and false when there is no wrapped plugin.
    bool handle(std::string_view command, CommandCall call) override {
        if (command == "bundle_type") {
            call.resolve(bundle_type());
        } else if (command == "supports_multiple_windows") {
            call.resolve(true);
        } else if (command == "shell_version") {
            call.resolve(std::string(kShellVersion));
        } else if (command == "register_listener" || command == "remove_listener") {
            // Application-level listeners are the road's listeners of the calling window: they
            // receive what the application emits under that name.
            auto event = call.arg<std::string>("event");
            if (!event) {
                call.reject(event.error());
            } else if (!detail::valid_event_name(*event)) {
                call.reject("invalid event name \"" + *event + "\": use letters, digits and the characters - / : _");
            } else if (command == "register_listener") {
                auto handler = call.arg<std::uint64_t>("handler");
                if (!handler) {
                    call.reject(handler.error());
                } else {
                    call.resolve(call.app().core()->listen(call.window_label(), *event, *handler));
                }
            } else {
                auto id = call.arg<std::uint64_t>("id");
                if (!id) {
                    call.reject(id.error());
                } else {
                    call.app().core()->unlisten(*event, *id);
                    call.resolve(nullptr);
                }
            }
        } else {
            return base_ && base_->handle(command, std::move(call));
        }
        return true;
    }

private:
    std::unique_ptr<Plugin> base_;
};

}  // namespace

std::unique_ptr<Plugin> app_commands(std::unique_ptr<Plugin> base) {
    return std::make_unique<AppPlugin>(std::move(base));
}

}  // namespace shell::plugins
