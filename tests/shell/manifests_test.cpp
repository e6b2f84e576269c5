// The compiled-in permission manifests, and the guard between them, the plugins the program
// registers and the README. A name no manifest knows goes on to its plugin unchecked, so every
// command a plugin answers must be in a manifest; and every granted name must reach a handler.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/commands.h"
#include "router.h"
#include "shell/authority.h"
#include "shell/core.h"
#include "shell/plugins/core_gtk.h"
#include "shell/testing.h"

extern const unsigned char orv_manifests_json[];
extern const std::size_t orv_manifests_json_size;

namespace {

using json = nlohmann::ordered_json;
using shell::acl::Authority;
using Names = std::set<std::string>;

const json& manifests() {
    static const json m = json::parse(
        std::string_view(reinterpret_cast<const char*>(orv_manifests_json), orv_manifests_json_size));
    return m;
}

const Authority& authority() {
    static const Authority a = [] {
        shell::acl::LoadOptions o;
        o.folders = {"/c", "/f", "/d", "/d", "/l"};
        o.dev_url = "http://localhost:3001/";
        auto r = shell::acl::load_builtin(o);
        if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error(*err);
        return std::get<Authority>(std::move(r));
    }();
    return a;
}

// How a manifest's command is called: "plugin:window|title" for "core:window", the program's
// own commands by their bare names.
std::string call_name(const std::string& manifest, const std::string& command) {
    if (manifest == "__app-acl__") return command;
    const std::string plugin = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
    return "plugin:" + plugin + "|" + command;
}

Names commands_of(const json& manifest) {
    Names out;
    for (const auto& p : manifest["permissions"])
        for (const char* side : {"allow", "deny"})
            for (const auto& c : p[side]) out.insert(c.get<std::string>());
    return out;
}

const json& manifest_named(const std::string& name) {
    for (const auto& m : manifests())
        if (m["name"] == name) return m;
    throw std::runtime_error("no manifest " + name);
}

bool sorted_by_identifier(const json& list) {
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e["identifier"].get<std::string>());
    return std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

TEST(Manifests, CountsAndOrder) {
    struct Row {
        const char* name;
        std::size_t permissions;
        std::size_t sets;
    };
    // In name order, as the file holds them.
    const Row rows[] = {
        {"__app-acl__", 14, 1}, {"core", 0, 0},          {"core:app", 30, 0},     {"core:event", 8, 0},
        {"core:image", 10, 0},  {"core:menu", 44, 0},     {"core:path", 16, 0},    {"core:resources", 2, 0},
        {"core:tray", 24, 0},   {"core:webview", 36, 0},  {"core:window", 156, 0}, {"fs", 136, 151},
        {"log", 2, 0},          {"opener", 7, 0},         {"os", 16, 0},           {"process", 4, 0},
        {"store", 28, 0},       {"updater", 8, 0},        {"upload", 4, 0},
    };
    const json& all = manifests();
    ASSERT_EQ(all.size(), std::size(rows));
    std::size_t permissions = 0, sets = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const json& m = all[i];
        SCOPED_TRACE(m["name"].dump());
        EXPECT_EQ(m["name"], rows[i].name);
        EXPECT_EQ(m["permissions"].size(), rows[i].permissions);
        EXPECT_EQ(m["sets"].size(), rows[i].sets);
        EXPECT_TRUE(sorted_by_identifier(m["permissions"])) << "permissions not sorted, or an identifier twice";
        EXPECT_TRUE(sorted_by_identifier(m["sets"])) << "sets not sorted, or an identifier twice";
        // Every manifest but the program's has a default set.
        EXPECT_EQ(m.contains("default"), m["name"] != "__app-acl__");
        permissions += m["permissions"].size();
        sets += m["sets"].size();
    }
    EXPECT_EQ(permissions, 545u);
    EXPECT_EQ(sets, 152u);
}

// allow-<command> and deny-<command> ("-" for "_") come in pairs, each naming its one command;
// every other permission is a scope; sets name permissions their manifest holds.
TEST(Manifests, PermissionsPairAndSetsNameWhatExists) {
    for (const auto& m : manifests()) {
        const std::string name = m["name"];
        SCOPED_TRACE(name);
        std::map<std::string, const json*> by_id;
        for (const auto& p : m["permissions"]) by_id[p["identifier"]] = &p;
        for (const auto& [id, p] : by_id) {
            const json& allow = (*p)["allow"];
            const json& deny = (*p)["deny"];
            if (id.starts_with("allow-") || id.starts_with("deny-")) {
                const bool is_allow = id.starts_with("allow-");
                const json& named = is_allow ? allow : deny;
                ASSERT_EQ(named.size(), 1u) << id;
                EXPECT_TRUE((is_allow ? deny : allow).empty()) << id;
                EXPECT_FALSE(p->contains("scope")) << id;
                std::string command = named[0];
                std::replace(command.begin(), command.end(), '_', '-');
                EXPECT_EQ(id, (is_allow ? "allow-" : "deny-") + command);
                const std::string twin = is_allow ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
                ASSERT_TRUE(by_id.contains(twin)) << id << " has no twin " << twin;
                EXPECT_EQ((*by_id[twin])[is_allow ? "deny" : "allow"], named) << twin;
            } else {
                EXPECT_TRUE(id.starts_with("scope-")) << id;
                EXPECT_TRUE(deny.empty()) << id;
                ASSERT_TRUE(p->contains("scope")) << id;
                EXPECT_FALSE((*p)["scope"]["allow"].empty()) << id;
                EXPECT_TRUE((*p)["scope"]["deny"].empty()) << id;
            }
        }
        std::vector<const json*> groups;
        for (const auto& s : m["sets"]) groups.push_back(&s);
        if (m.contains("default")) groups.push_back(&m["default"]);
        for (const json* s : groups) {
            for (const auto& member : (*s)["permissions"]) {
                const std::string id = member;
                if (name == "core") {
                    // The core set is made of the core manifests' default sets.
                    ASSERT_TRUE(id.ends_with(":default")) << id;
                    EXPECT_TRUE(manifest_named(id.substr(0, id.size() - 8)).contains("default")) << id;
                } else {
                    EXPECT_TRUE(by_id.contains(id)) << (*s)["identifier"] << " names " << id;
                }
            }
        }
    }
}

// The plugins exactly as the program has them: the shell's core plugins, the GTK-side ones
// and the seven the program registers, with the program's command router.
struct Registered {
    Names plugins;
    Names handled;  // every name a plugin or the router answers, as page script calls it
};

const Registered& registered() {
    static const Registered r = [] {
        shell::Builder builder;
        for (auto& p : shell::plugins::gtk_core_plugins()) builder.plugin(std::move(p));
        auto client = citius::client::CitiusClient::create();
        if (!client) throw std::runtime_error(client.error().message);
        orvanta::configure(builder, std::make_shared<citius::commands::CitiusState>(std::move(*client)));
        shell::testing::Harness h(std::move(builder));
        Registered out;
        for (const auto& p : h.handle().core()->plugins) {
            out.plugins.emplace(p->name());
            for (const auto& c : p->commands()) out.handled.insert("plugin:" + std::string(p->name()) + "|" + c);
        }
        for (auto c : orvanta::kCommandNames) out.handled.emplace(c);
        return out;
    }();
    return r;
}

// Granted names that reach no handler, on purpose: the web view's developer-tools toggle (the
// program has no inspector) and the file system's two scope names.
const Names kGrantedWithoutHandler = {"plugin:webview|internal_toggle_devtools", "plugin:fs|scope-app-index",
                                      "plugin:fs|scope-app-recursive"};

TEST(Guard, EveryCommandAPluginAnswersIsInAManifest) {
    const Registered& r = registered();
    const auto& known = authority().known_commands;
    ASSERT_EQ(r.plugins, (Names{"app", "event", "fs", "image", "menu", "opener", "os", "path", "process", "resources",
                                "store", "tray", "updater", "upload", "webview", "window"}));
    for (const auto& name : r.handled) {
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), name)) << name << " is in no manifest";
    }
}

TEST(Guard, EveryGrantedNameHasAHandler) {
    const Registered& r = registered();
    for (const auto& [command, _] : authority().allowed) {
        EXPECT_TRUE(r.handled.contains(command) || kGrantedWithoutHandler.contains(command))
            << command << " is granted but nothing answers it";
    }
    // The exceptions stay exceptions: a handler for one of them means the list is out of date.
    for (const auto& name : kGrantedWithoutHandler) {
        EXPECT_TRUE(authority().allowed.contains(name)) << name;
        EXPECT_FALSE(r.handled.contains(name)) << name;
    }
}

// What the manifests know but the authority does not grant is refused by the authority itself,
// from the front-end page in the main window; what it grants is granted there.
TEST(Guard, ManifestCommandsAreGrantedOrRefusedNeverUnknown) {
    const shell::Caller caller{"main", "main", "https://app.orvanta.pt"};
    for (const auto& m : manifests()) {
        for (const auto& c : commands_of(m)) {
            const std::string name = call_name(m["name"], c);
            const auto expected =
                authority().allowed.contains(name) ? shell::Verdict::Granted : shell::Verdict::Refused;
            EXPECT_EQ(shell::acl::decide(authority(), name, caller, true).verdict, expected) << name;
        }
    }
}

// --- the README's plugin tables ---------------------------------------------------------------

struct Surface {
    Names granted, not_granted;
};

// Under "## Shell plugin commands", each "### <plugin>" section lists its commands in the first
// column of its tables: a table headed "command" lists what is granted, one headed "not granted"
// what is not. A cell's command names are its `quoted` words.
std::map<std::string, Surface> readme_surfaces() {
    std::ifstream in(ORV_README);
    std::map<std::string, Surface> out;
    std::string line, section;
    bool inside = false, granted = true;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) {
            inside = line == "## Shell plugin commands";
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("### ")) {
            section = line.substr(4);
            out[section];
            continue;
        }
        if (!line.starts_with("|") || section.empty()) continue;
        const auto end = line.find('|', 1);
        std::string cell = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        if (cell == "command" || cell == "not granted") {
            granted = cell == "command";
            continue;
        }
        for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const auto close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            (granted ? out[section].granted : out[section].not_granted).insert(cell.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return out;
}

TEST(Guard, ReadmeListsEachPluginsSurfaceAndWhatIsGranted) {
    const auto surfaces = readme_surfaces();
    ASSERT_FALSE(surfaces.empty()) << "no plugin sections in " << ORV_README;
    Names documented;
    for (const auto& m : manifests()) {
        const std::string name = m["name"];
        if (name == "__app-acl__" || name == "core") continue;
        const std::string plugin = name.starts_with("core:") ? name.substr(5) : name;
        documented.insert(plugin);
        SCOPED_TRACE(plugin);
        const auto it = surfaces.find(plugin);
        ASSERT_NE(it, surfaces.end()) << "the README has no section \"### " << plugin << "\"";
        Names granted, not_granted;
        for (const auto& c : commands_of(m))
            (authority().allowed.contains(call_name(name, c)) ? granted : not_granted).insert(c);
        EXPECT_EQ(it->second.granted, granted);
        EXPECT_EQ(it->second.not_granted, not_granted);
    }
    for (const auto& [section, _] : surfaces) EXPECT_TRUE(documented.contains(section)) << section;
}

}  // namespace
