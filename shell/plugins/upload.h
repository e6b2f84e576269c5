#pragma once
// The upload plugin ("plugin:upload|<command>"): upload sends a file to an HTTP(S) URL,
// download fetches a URL into a file, both with progress events ("upload://progress") for the
// id the page gives. The page reaches no file outside the application's per-user folders
// through them: every path is walked beneath those folders through descriptors
// (shell/confine.h) and the file is read or written through what the walk opened. Arguments
// and replies are listed in the README ("Shell plugin commands").

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/confine.h"
#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

struct UploadOptions {
    std::optional<std::string> ca_file;  // tests: the test server's CA
};

std::unique_ptr<Plugin> upload(UploadOptions options = {});

namespace upload_detail {

// The place to act on when `path` lies strictly inside one of `roots` once resolved; the
// error names the path.
Expected<shell::confine::Place> confine(std::string_view path, const shell::confine::Roots& roots);

}  // namespace upload_detail

}  // namespace shell::plugins
