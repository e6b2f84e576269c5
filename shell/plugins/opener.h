#pragma once
// The opener plugin. Its commands come later; what it does now is the in-page link
// interception: a link that the page would open in a new window, or that is clicked with Ctrl
// or Shift held, goes to the system's default handler when its scheme is http, https, mailto
// or tel; every other new-window request is refused.

#include <memory>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace shell::plugins {

struct OpenerOptions {
    bool intercept_links = true;
};

class OpenerPlugin : public Plugin {
public:
    explicit OpenerPlugin(OpenerOptions options) : options_(options) {}
    std::string_view name() const override { return "opener"; }
    std::vector<std::string> commands() const override { return {}; }
    bool handle(std::string_view command, CommandCall call) override;
    bool intercept_links() const { return options_.intercept_links; }

private:
    OpenerOptions options_;
};

std::unique_ptr<Plugin> opener(OpenerOptions options = {});

// What happens to a navigation that the page asked for.
enum class LinkAction {
    Stay,          // an ordinary navigation in the web view
    OpenExternal,  // handed to the system's default handler, not loaded in the web view
    Refuse,        // dropped
};

// `new_window`: the page asked for a new window (target=_blank, window.open);
// `ctrl_or_shift`: a link click with Ctrl or Shift held.
LinkAction classify_link(std::string_view uri, bool new_window, bool ctrl_or_shift, bool intercept_links);

// Whether the URI's scheme (ASCII case-insensitive) is http, https, mailto or tel.
bool has_external_scheme(std::string_view uri);

}  // namespace shell::plugins
