#pragma once
// The per-user folders of the application: the desktop's standard base folders (XDG
// variables, else the home folder) joined with the application identifier.
//
//   config      $XDG_CONFIG_HOME or ~/.config        + /<identifier>
//   data        $XDG_DATA_HOME   or ~/.local/share   + /<identifier>
//   local_data  the same base as data                + /<identifier>
//   cache       $XDG_CACHE_HOME  or ~/.cache         + /<identifier>
//   log         $XDG_STATE_HOME  or ~/.local/state   + /<identifier>/logs
//
// A variable that is unset, empty or not an absolute path is ignored, as the XDG rules say.
// The documents folder, where the sync keeps the documents it downloads, is the cache folder's
// "citius".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/expected.h"

namespace shell {

inline constexpr std::string_view kDocumentsFolder = "citius";

struct Paths {
    std::string home;
    std::string config;
    std::string data;
    std::string local_data;
    std::string cache;
    std::string log;

    std::string documents() const { return cache.empty() ? std::string() : cache + "/" + std::string(kDocumentsFolder); }

    // Looks a variable up; the default reads the process environment.
    using Env = std::function<std::optional<std::string>(const char* name)>;

    // Fails only when neither the variables nor the home folder (HOME, else the password
    // database) give an absolute path.
    static Expected<Paths> resolve(std::string_view identifier, const Env& env = {});
};

}  // namespace shell
