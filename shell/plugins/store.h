#pragma once
// The store plugin ("plugin:store|<command>"): key-value stores kept as JSON files in the
// application's data folder. A loaded store is a resource (its id is "rid"); it is written
// when the page saves it, when it is closed and when the application ends, always atomically,
// so a crash leaves either the old file or the new one. Arguments and replies are listed in
// the README ("Shell plugin commands").

#include <memory>
#include <string>
#include <string_view>

#include "shell/confine.h"
#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

// Needs the resources plugin.
std::unique_ptr<Plugin> store();

namespace store_io {

// The file of a store name inside `folder`: a relative name of plain segments (no "." or
// "..", no empty segment, no NUL); the error names the refused name.
Expected<std::string> file_for(std::string_view folder, std::string_view name);

// The store's file as a place beneath `folder`; a name whose links lead out of it is refused.
Expected<confine::Place> place_of(std::string_view folder, std::string_view name);

// Writes `text` to the store `name` of `folder` through a temporary file beside it: write,
// fsync, rename, then fsync the folder, all through the folder's descriptor. Creates missing
// folders. On failure the old file is untouched.
Expected<void> write_atomically(std::string_view folder, std::string_view name, std::string_view text);

}  // namespace store_io

}  // namespace shell::plugins
