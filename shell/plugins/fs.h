#pragma once
// The file-system plugin ("plugin:fs|<command>"). Every path the page names must fall inside
// the scopes the authority gave the call: it is walked beneath the per-user folders through
// descriptors (shell/confine.h), matched, and acted on through what the walk opened, so
// neither "..", nor a link, nor a link swapped in after the check leads out of an allowed
// folder. Nothing is allowed unless an entry allows it. Arguments and replies are listed in
// the README ("Shell plugin commands").

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/confine.h"
#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

// Needs the resources plugin (file handles and watchers are resources).
std::unique_ptr<Plugin> fs();

// The most read_file and read_text_file (and image|from_path) take of one file: the reply
// carries it whole, Base64 making it a third larger.
using confine::kMaxReadBytes;

// The whole regular file at a place, at most kMaxReadBytes; the error is the reason alone ("No
// such file or directory", "it is not a regular file", "it is larger than …").
Expected<std::string> read_bounded(const confine::Place& place);

// Strict standard Base64 (with padding), the form binary payloads travel in.
std::string base64_encode(std::string_view bytes);
Expected<std::string> base64_decode(std::string_view text);

}  // namespace shell::plugins
