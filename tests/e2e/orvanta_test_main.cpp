// orvanta-test: the application's own start-up with a test context, for the end-to-end tests
// and for trying the whole flow against a local portal. Built with the tests, never installed.
//
//   orvanta-test [--frontend-url URL] [--portal-origin ORIGIN] [--keystore-service NAME]
//                [--ca-file PEM] [--resolve HOST:PORT:ADDR]... [--probe-log FILE]
//                [--navigable-origin ORIGIN]... [--desktop-handler PROGRAM]
//
// --probe-log: what the shell records of every IPC request, navigation and launch goes to FILE,
// one JSON object a line, and nothing is handed to the desktop's handlers (they are recorded).
// --navigable-origin: the main frame may also show pages of ORIGIN (to try the command
// authority on foreign top pages).
// --desktop-handler: every launch runs `PROGRAM <type> <uri>` instead of the desktop's
// application (type: the content type the application was chosen for, empty for a URI's
// default handler) and waits for it; an exit status of 0 means it was taken.

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "citius/client.h"
#include "citius/secrets.h"
#include "run.h"
#include "shell/config.h"
#include "shell/core.h"

namespace {

constexpr char kUsage[] =
    "usage: orvanta-test [--frontend-url URL] [--portal-origin ORIGIN] [--keystore-service NAME]\n"
    "                    [--ca-file PEM] [--resolve HOST:PORT:ADDR]... [--probe-log FILE]\n"
    "                    [--navigable-origin ORIGIN]... [--desktop-handler PROGRAM]\n";

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "orvanta-test: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Every record a line, written at once: the test reads the file while the window runs.
void probe_log(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) usage_error("cannot open " + path);
    auto mu = std::make_shared<std::mutex>();
    shell::detail::seams().record = [f, mu](const nlohmann::ordered_json& what) {
        const std::string line = what.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard l(*mu);
        std::fputs(line.c_str(), f);
        std::fflush(f);
    };
    shell::detail::seams().launch = [](const std::string&, const std::string&) { return true; };
}

// A stand-in for the desktop's applications: run, waited for, its status the answer.
void desktop_handler(const std::string& program) {
    shell::detail::seams().launch = [program](const std::string& uri, const std::string& type) {
        std::string p = program, t = type, u = uri;
        char* argv[] = {p.data(), t.data(), u.data(), nullptr};
        gint status = 0;
        GError* err = nullptr;
        if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status, &err)) {
            std::fprintf(stderr, "orvanta-test: cannot run %s: %s\n", program.c_str(), err->message);
            g_error_free(err);
            return false;
        }
        return g_spawn_check_wait_status(status, nullptr) != FALSE;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> frontend_url;
    std::optional<std::string> keystore_service;
    std::optional<std::string> handler;
    citius::client::ClientSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) usage_error("missing value for " + std::string(opt));
        const std::string value = argv[++i];
        if (opt == "--frontend-url") frontend_url = value;
        else if (opt == "--portal-origin") settings.origin = value;
        else if (opt == "--keystore-service") keystore_service = value;
        else if (opt == "--ca-file") settings.ca_file = value;
        else if (opt == "--resolve") settings.resolve.push_back(value);
        else if (opt == "--probe-log") probe_log(value);
        else if (opt == "--navigable-origin") shell::detail::seams().navigable.push_back(value);
        else if (opt == "--desktop-handler") handler = value;
        else usage_error("unknown option " + std::string(opt));
    }
    if (handler) desktop_handler(*handler);  // after --probe-log, whichever came first
    if (keystore_service) citius::secrets::set_service_name_for_tests(*keystore_service);

    orvanta::Startup startup;
    startup.create_client = [settings] { return citius::client::CitiusClient::create_for_testing(settings); };
    startup.build_context = [frontend_url] {
        auto record = nlohmann::ordered_json::parse(shell::embedded::config_json());
        if (frontend_url) record["build"]["frontendUrl"] = *frontend_url;
        return orvanta::build_context(record.dump());
    };
    orvanta::start(startup);
}
