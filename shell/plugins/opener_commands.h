#pragma once
// The opener plugin with its commands: open_url, open_path, reveal_item_in_dir, on top of the
// link interception of OpenerPlugin. Arguments and replies are listed in the README ("Shell
// plugin commands").
//
// open_path opens documents with their default application and never runs a program: only a
// file whose extension is a document's and whose content is a document is opened (as what its
// content is, when the two disagree); programs, scripts, desktop entries, packages, disk images
// and pages are refused, whatever scope allows their path. The application is given a private
// read-only copy of the checked file, which page script cannot change or replace.

#include <memory>
#include <string>
#include <string_view>

#include "shell/access.h"
#include "shell/expected.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/private_copy.h"

namespace shell::plugins {

class OpenerCommandsPlugin : public OpenerPlugin {
public:
    explicit OpenerCommandsPlugin(OpenerOptions options) : OpenerPlugin(options) {}
    std::vector<std::string> commands() const override { return {"open_url", "open_path", "reveal_item_in_dir"}; }
    Expected<void> initialize(const AppHandle& app) override;
    bool handle(std::string_view command, CommandCall call) override;
    // The private copies go when the application ends.
    void on_exit() override;

private:
    std::shared_ptr<PrivateCopies> copies_;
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

struct DocumentCheck {
    std::string refusal;  // why it is no document ("it is an executable file"); empty for one
    std::string type;     // for a document: the content type it is opened as
    std::string name;     // and the name it is handed on under: its own, or with the
                          // extension of what its content is when the two disagree
};

// Judges the open file `fd`, named `name`: not executable, no program by its name or its
// content, an allowed extension (any case) and content that is a document, of that extension
// or of another row (a ZIP by what the archive says of itself). The error is a failure to read.
Expected<DocumentCheck> check_document(std::string_view name, int fd);

}  // namespace opener_detail

}  // namespace shell::plugins
