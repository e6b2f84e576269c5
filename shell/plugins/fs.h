#pragma once
// The file-system plugin ("plugin:fs|<command>"). Every path the page names must fall inside
// the scopes the authority gave the call: the path is made absolute and normal and its
// existing part is resolved through symbolic links, and only then matched, so neither ".."
// nor a link leads out of an allowed folder. Nothing is allowed unless an entry allows it.
// Arguments and replies are listed in the README ("Shell plugin commands").

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access.h"
#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

// Needs the resources plugin (file handles and watchers are resources).
std::unique_ptr<Plugin> fs();

namespace fs_scope {

enum class Follow {
    All,      // every symbolic link is followed: the path names what a read or write reaches
    NotLast,  // the last component is kept as it is (remove and rename act on a link itself)
};

// An absolute path with ".", ".." and repeated "/" folded and every existing symbolic link
// resolved (as `follow` says); components that do not exist are kept as written. Fails for a
// relative path, a NUL byte or a loop of links.
Expected<std::string> resolve(std::string_view path, Follow follow = Follow::All);

// Whether a canonical path matches a pattern segment by segment: "*" matches within one
// segment, a segment "**" matches any number of segments (none included).
bool matches(std::string_view pattern, std::string_view path);

// Allowed when an allow entry (key "path") of the command scopes or of the global scope
// matches and no deny entry does. The value is the resolved path to act on; the error is the
// rejection text, naming the path.
Expected<std::string> check(std::string_view path, const CallScopes& scopes, Follow follow = Follow::All);

}  // namespace fs_scope

// Strict standard Base64 (with padding), the form binary payloads travel in.
std::string base64_encode(std::string_view bytes);
Expected<std::string> base64_decode(std::string_view text);

}  // namespace shell::plugins
