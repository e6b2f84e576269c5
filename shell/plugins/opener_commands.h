#pragma once
// The opener plugin with its commands: open_url, open_path, reveal_item_in_dir, on top of the
// link interception of OpenerPlugin. Arguments and replies are listed in the README ("Shell
// plugin commands").
//
// open_path opens documents with their default application and never runs a program:
// executables, scripts and desktop entries are refused, whatever scope allows their path.

#include <memory>
#include <string>
#include <string_view>

#include "shell/access.h"
#include "shell/expected.h"
#include "shell/plugins/opener.h"

namespace shell::plugins {

class OpenerCommandsPlugin : public OpenerPlugin {
public:
    explicit OpenerCommandsPlugin(OpenerOptions options) : OpenerPlugin(options) {}
    std::vector<std::string> commands() const override { return {"open_url", "open_path", "reveal_item_in_dir"}; }
    bool handle(std::string_view command, CommandCall call) override;
};

std::unique_ptr<Plugin> opener_with_commands(OpenerOptions options = {});

namespace opener_detail {

// "*" matches any run of characters, "?" one.
bool url_glob(std::string_view pattern, std::string_view url);
// "*" and "?" stay within one path segment.
bool path_glob(std::string_view pattern, std::string_view path);

// Whether an allow entry with `key` ("url" or "path") of the command scopes or of the global
// scope matches, and no deny entry does.
bool scope_allows(const CallScopes& scopes, std::string_view key, std::string_view value);

// Why the resolved file must not be handed to a default application (it is a program, a
// script or a desktop entry); empty when it is a document or a folder. `content_type` is set
// to the type GIO gives the file.
Expected<std::string> program_reason(const std::string& path, std::string* content_type = nullptr);

}  // namespace opener_detail

}  // namespace shell::plugins
