/*
 * Implements the updater plugin: initialize reads the endpoints and public key from the
 * configuration, and each command then runs as a job on the updates work queue. check fetches a
 * release manifest (fetch_release, parse_manifest) and compares its version with the running one.
 * download also fetches the package, verifies its minisign signature (download_verified) and keeps
 * it in Shared::pending. install checks the program file (check_replaceable) and writes the
 * pending bytes over it (replace_file), and download_and_install chains the two. Every queued job
 * captures the same Shared through a shared_ptr, so an install uses whatever an earlier download
 * on the same plugin left pending.
 */
#include "shell/plugins/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/app.h"
#include "shell/plugins/transfer.h"
#include "shell/plugins/update_signature.h"
#include "shell/work_queue.h"

namespace shell::plugins {

namespace updater_detail {

namespace {

// An empty identifier is not numeric, so it is compared as text.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Always returns at least one piece and keeps empty ones: "a..b" gives {"a", "", "b"}, and ""
// gives {""}.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto d = s.find('.');
        out.push_back(s.substr(0, d));
        if (d == std::string_view::npos) return out;
        s.remove_prefix(d + 1);
    }
}

// Numeric identifiers are compared by value without being converted: the shorter digit string is
// smaller, and equal lengths compare as text, so "9" < "10" holds however long the numbers are.
// Leading zeros are kept, so "01" ranks above "9" by its length. Mixed pairs put the numeric one
// first, and two alphanumeric identifiers compare by byte value.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string errno_text(int e) { return std::strerror(e); }

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Compares major, minor and patch first. Pre-release tags only matter when all three are equal.
int compare_versions(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release ranks below the release itself.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // When both are pre-releases, identifiers are compared pairwise. If every shared one is equal,
    // the longer list ranks higher, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-alpha.beta.
    auto x = split_dots(a.pre), y = split_dots(b.pre);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare_identifier(x[i], y[i]); c != 0) return c;
    }
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

// u.machine is the kernel's machine name, such as x86_64 or aarch64. If uname fails, the key is
// "linux-unknown", which must then match a manifest's platform key literally.
std::string platform_key() {
    utsname u{};
    if (uname(&u) != 0) return "linux-unknown";
    return std::string("linux-") + u.machine;
}

Expected<Release> parse_manifest(std::string_view json_text, std::string_view platform) {
    // With allow_exceptions false, malformed JSON gives a discarded value instead of throwing, and
    // that is caught on the next line.
    Json j = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error{"the release manifest is not a JSON object"};
    Release r;
    // A missing or null field is an error only when required; otherwise it gives an empty
    // optional. A present field that is not a string is always an error.
    auto text_field = [&](const char* key, bool required) -> Expected<std::optional<std::string>> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) return Error{std::string("the release manifest has no \"") + key + "\""};
            return std::optional<std::string>{};
        }
        if (!it->is_string()) return Error{std::string("the release manifest's \"") + key + "\" is not a string"};
        return std::optional<std::string>(it->get<std::string>());
    };
    auto version = text_field("version", true);
    if (!version) return Error{version.error()};
    // version is required, so a successful result here always holds a value.
    r.version_text = **version;
    auto parsed = SemVer::parse(r.version_text);
    if (!parsed) return Error{"the release manifest's version \"" + r.version_text + "\" is not a semantic version"};
    r.version = *parsed;
    auto notes = text_field("notes", false);
    if (!notes) return Error{notes.error()};
    // Absent notes become "", while an absent pub_date stays empty and is later sent as null.
    r.notes = notes->value_or("");
    auto date = text_field("pub_date", false);
    if (!date) return Error{date.error()};
    r.pub_date = *date;

    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) return Error{"the release manifest has no \"platforms\" object"};
    // Only this platform's entry is read, so entries for other platforms can be malformed without
    // causing an error.
    auto p = platforms->find(std::string(platform));
    if (p == platforms->end()) return Error{"the release " + r.version_text + " has no package for " + std::string(platform)};
    if (!p->is_object()) return Error{"the release manifest's package for " + std::string(platform) + " is not an object"};
    auto url = p->find("url");
    if (url == p->end() || !url->is_string() || url->get<std::string>().empty())
        return Error{"the release manifest's package for " + std::string(platform) + " has no \"url\""};
    r.url = url->get<std::string>();
    auto sig = p->find("signature");
    // A package without a signature is never a candidate.
    if (sig == p->end() || !sig->is_string() || sig->get<std::string>().empty())
        return Error{"the release " + r.version_text + " has no signature for its package: nothing was installed"};
    r.signature = sig->get<std::string>();
    return r;
}

Expected<void> check_replaceable(const std::string& target, std::string_view product, std::string_view version,
                                 std::string_view url) {
    // This hint is appended to every refusal below and tells the user another way to get the named
    // version.
    const std::string how = "; update it the way it was installed (a system package with the system's package "
                            "manager), or get " +
                            std::string(product) + " " + std::string(version) + " from " + std::string(url);
    // Files under the system's folders belong to a package manager, whatever this user may
    // write: replacing one would leave the package's records wrong.
    for (const char* system : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/"}) {
        // The prefix test works on the path as given; symlinks are not resolved here.
        if (target.starts_with(system))
            return Error{"the program file " + target + " was installed by the system's package manager" + how};
    }
    struct stat st{};
    // lstat does not follow symlinks, so a symlinked program file fails the regular-file test on
    // the next line.
    if (::lstat(target.c_str(), &st) != 0) return Error{"cannot find the program file " + target + how};
    if (!S_ISREG(st.st_mode)) return Error{"the program file " + target + " is not one self-contained file" + how};
    // The folder needs write and search permission, because replace_file creates a temporary file
    // there and renames it. access checks the real user's permissions.
    if (::access(target.c_str(), W_OK) != 0 || ::access(dir_of(target).c_str(), W_OK | X_OK) != 0)
        return Error{"the program file " + target + " cannot be replaced by this user" + how};
    return {};
}

Expected<void> replace_file(const std::string& target, std::string_view bytes) {
    struct stat st{};
    // stat follows symlinks. The mode it returns is copied onto the new file.
    if (::stat(target.c_str(), &st) != 0) return Error{"cannot read " + target + ": " + errno_text(errno)};
    const std::string dir = dir_of(target);
    // With no slash in target, rfind gives npos, and npos + 1 wraps to 0, so base is the whole
    // path.
    std::string base = target.substr(target.rfind('/') + 1);
    // The hidden temporary sits in the same folder as the target, so the rename stays on one
    // filesystem. mkostemp replaces the six X's with a unique suffix.
    std::string tmp = dir + "/." + base + ".update-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error{"cannot write beside " + target + ": " + errno_text(errno)};
    auto fail = [&](const std::string& what) -> Expected<void> {
        // errno is saved before close and unlink can change it, so the message shows the error
        // that caused the failure.
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error{what + ": " + errno_text(e)};
    };
    size_t off = 0;
    // write may store only part of the data, so the loop continues from off until every byte is
    // written. A write interrupted by a signal (EINTR) is retried.
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write the new program file");
        }
        off += static_cast<size_t>(w);
    }
    // The mask 07777 copies the permission, setuid, setgid and sticky bits from the old file, so
    // the replacement keeps its executable bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("cannot set the new program file's mode");
    // The data must be on disk before the rename makes it visible under the target's name.
    if (::fsync(fd) != 0) return fail("cannot flush the new program file to disk");
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Error{"cannot write the new program file: " + errno_text(e)};
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Error{"cannot replace " + target + ": " + errno_text(e)};
    }
    // The rename itself must reach the disk too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By this point the file has already been replaced, so the outcome of the folder sync does not
    // change the answer.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace updater_detail

namespace {

using namespace updater_detail;
namespace sig = update_signature;

// The manifest body is limited to 1 MiB and the package body to 1 GiB through transfer's max_body.
// The package is held in memory up to that size.
constexpr std::uint64_t kMaxManifest = 1 << 20;
constexpr std::uint64_t kMaxPackage = std::uint64_t{1} << 30;
constexpr const char* kProgressEvent = "updater://progress";

// Endpoints are tried in configuration order. When key is empty, key_error says why, and every
// download reports that reason.
struct Settings {
    std::vector<std::string> endpoints;
    std::optional<sig::PublicKey> key;
    std::string key_error;  // why there is no key
};

struct Downloaded {
    Release release;
    std::string bytes;
};

// One Shared exists per plugin instance. pending holds the last verified download until an install
// succeeds, and a new download replaces it.
struct Shared {
    UpdaterOptions options;
    Settings settings;
    std::optional<Downloaded> pending;
};

bool is_https(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }
bool is_http(const std::string& url) { return url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0; }

Expected<void> check_scheme(const Shared& s, const std::string& url, const char* what) {
    if (is_https(url) || (s.options.allow_http && is_http(url))) return {};
    return Error{std::string("the updater's ") + what + " " + url + " is not an HTTPS URL"};
}

// Gives every request the updater makes the same HTTPS-only setting and CA file.
transfer::Options transfer_options(const Shared& s) {
    transfer::Options o;
    o.https_only = !s.options.allow_http;
    o.ca_file = s.options.ca_file;
    return o;
}

// The first endpoint whose manifest parses for this platform wins, even if its version is older. A
// URL with a wrong scheme ends the whole check at once instead of moving on to the next endpoint.
// Each other failure's reason is collected and joined with "; ".
Expected<Release> fetch_release(const Shared& s) {
    if (s.settings.endpoints.empty()) return Error{"the updater has no endpoint configured"};
    std::string errors;
    for (const auto& endpoint : s.settings.endpoints) {
        if (auto ok = check_scheme(s, endpoint, "endpoint"); !ok) return Error{ok.error()};
        auto o = transfer_options(s);
        o.max_body = kMaxManifest;
        auto r = transfer::get(endpoint, o);
        std::string why;
        if (!r) {
            why = r.error();
        } else if (r->status < 200 || r->status > 299) {
            why = "the release manifest at " + endpoint + " answered with HTTP status " + std::to_string(r->status);
        } else {
            auto release = parse_manifest(r->body, platform_key());
            if (release) return release;
            why = release.error() + " (" + endpoint + ")";
        }
        errors += errors.empty() ? why : "; " + why;
    }
    return Error{"cannot check for updates: " + errors};
}

std::string not_newer_text(const Release& r, const SemVer& current) {
    return "no update: the release " + r.version_text + " is not newer than the running version " + current.to_string();
}

// available is decided by the caller, and a missing pub_date is sent as JSON null.
Json release_json(const Release& r, const SemVer& current, bool available) {
    Json j = Json::object();
    j["available"] = available;
    j["currentVersion"] = current.to_string();
    j["version"] = r.version_text;
    j["notes"] = r.notes;
    j["pubDate"] = r.pub_date ? Json(*r.pub_date) : Json(nullptr);
    return j;
}

// Fetches the manifest, insists on a newer version, fetches and verifies the package.
Expected<Downloaded> download_verified(Shared& s, const AppHandle& app, const Json& id) {
    // The key is checked first, so nothing is fetched when no key is usable.
    if (!s.settings.key) return Error{"cannot update: " + s.settings.key_error};
    auto release = fetch_release(s);
    if (!release) return Error{release.error()};
    const SemVer& current = app.package().version;
    // An equal version counts as not newer and is refused as well.
    if (compare_versions(release->version, current) <= 0) return Error{not_newer_text(*release, current)};
    if (auto ok = check_scheme(s, release->url, "package URL"); !ok) return Error{ok.error()};
    // The signature is decoded before the download, so a malformed signature costs no download.
    auto sig_file = sig::base64_decode(release->signature);
    if (!sig_file) return Error{"the signature of the release " + release->version_text + " is not valid Base64: nothing was installed"};

    auto o = transfer_options(s);
    o.max_body = kMaxPackage;
    // The throttle is held by a shared_ptr that the progress callback captures, so the throttle
    // stays alive while transfer copies of the callback exist, and it can still be finished
    // afterwards. A null id is left out of the event.
    auto throttle = std::make_shared<transfer::ProgressThrottle>(
        [app, id](std::uint64_t done, std::optional<std::uint64_t> total) {
            Json p = Json::object();
            if (!id.is_null()) p["id"] = id;
            p["progress"] = done;
            p["total"] = total ? Json(*total) : Json(nullptr);
            (void)app.emit(kProgressEvent, p);
        });
    o.progress = [throttle](std::uint64_t d, std::optional<std::uint64_t> t) { (*throttle)(d, t); };
    auto r = transfer::get(release->url, o);
    if (!r) return Error{"cannot download the update: " + r.error()};
    if (r->status < 200 || r->status > 299)
        return Error{"cannot download the update: " + release->url + " answered with HTTP status " + std::to_string(r->status)};
    // Reports the final count once the body is complete, with total equal to done.
    throttle->finish(r->body.size(), r->body.size());
    if (r->body.empty()) return Error{"the update package at " + release->url + " is empty: nothing was installed"};

    // The signature covers the whole body as held in memory. Only bytes that verify are returned
    // for installing.
    auto verified = sig::verify(r->body, *sig_file, *s.settings.key);
    if (!verified) return Error{verified.error() + ": nothing was installed"};
    return Downloaded{std::move(*release), std::move(r->body)};
}

Expected<std::string> target_file(const Shared& s) {
    // The target is chosen in this order: the configured target, then $APPIMAGE if it is an
    // absolute path, then the link /proc/self/exe.
    if (s.options.target) return *s.options.target;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') return std::string(appimage);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink does not add a terminating NUL, and a result that fills the whole buffer may have
    // been cut short, so it is refused.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Error{"cannot find the running program file"};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Expected<Json> install_pending(Shared& s, const AppHandle& app) {
    // Without an earlier successful download there is nothing to install.
    if (!s.pending) return Error{"no update has been downloaded: call download first"};
    auto target = target_file(s);
    if (!target) return Error{target.error()};
    const Release& r = s.pending->release;
    if (auto ok = check_replaceable(*target, app.package().name, r.version_text, r.url); !ok)
        return Error{"cannot install the update: " + ok.error()};
    if (auto ok = replace_file(*target, s.pending->bytes); !ok) return Error{"cannot install the update: " + ok.error()};
    Json j = Json::object();
    j["version"] = r.version_text;
    j["path"] = *target;
    // pending is cleared only after the replacement succeeds, so a failed install can be retried
    // without downloading again.
    s.pending.reset();
    return j;
}

Expected<Json> read_id(const CommandCall& call) {
    const Json& args = call.args();
    // id is optional: when the arguments are not an object or have no id, it is null. When
    // present, it may be a string, an integer or null.
    if (!args.is_object() || !args.contains("id")) return Json(nullptr);
    return call.arg_with<Json>("id", [](const Json& v) -> Expected<Json> {
        if (v.is_string() || v.is_number_integer() || v.is_null()) return v;
        return Error{"type must be string or integer, but is " + json_type_name(v)};
    });
}

void answer(CommandCall& call, Expected<Json> r) {
    if (r) call.resolve(*r);
    else call.reject(r.error());
}

class UpdaterPlugin final : public Plugin {
public:
    // Shared is created here, before initialize fills in its settings.
    explicit UpdaterPlugin(UpdaterOptions options) : s_(std::make_shared<Shared>()) { s_->options = std::move(options); }

    std::string_view name() const override { return "updater"; }
    std::vector<std::string> commands() const override { return {"check", "download", "install", "download_and_install"}; }

    // Configuration is read leniently: endpoints that are not strings are skipped, and an unusable
    // key is recorded in key_error, not returned, so initialize always succeeds and the reason
    // comes back from each download.
    Expected<void> initialize(const AppHandle& app) override {
        Settings st;
        const Json& plugins = app.context().config.plugins;
        const Json* cfg = plugins.is_object() && plugins.contains("updater") ? &plugins["updater"] : nullptr;
        if (cfg != nullptr && cfg->is_object()) {
            if (auto e = cfg->find("endpoints"); e != cfg->end() && e->is_array()) {
                for (const auto& u : *e)
                    if (u.is_string()) st.endpoints.push_back(u.get<std::string>());
            }
            if (auto k = cfg->find("pubkey"); k != cfg->end() && k->is_string() && !k->get<std::string>().empty()) {
                auto key = update_signature::parse_public_key_base64(k->get<std::string>());
                if (key) st.key = *key;
                else st.key_error = "the updater's public key is unusable: " + key.error();
            }
        }
        if (!st.key && st.key_error.empty()) st.key_error = "the updater has no public key configured";
        s_->settings = std::move(st);
        return {};
    }

    // Returns false only for an unknown command. Otherwise the call is answered, either rejected
    // at once or by the queued job, and true is returned.
    bool handle(std::string_view command, CommandCall call) override {
        enum class Op { Check, Download, Install, DownloadAndInstall } op;
        if (command == "check") op = Op::Check;
        else if (command == "download") op = Op::Download;
        else if (command == "install") op = Op::Install;
        else if (command == "download_and_install") op = Op::DownloadAndInstall;
        else return false;
        Json id;
        // The id is read before queuing, so a bad argument is rejected at once without waiting for
        // the queue.
        if (op == Op::Download || op == Op::DownloadAndInstall) {
            auto r = read_id(call);
            if (!r) {
                call.reject(r.error());
                return true;
            }
            id = *r;
        }
        // Network and disk work, one operation at a time: on the updater's queue, off the
        // delivering thread and the runtime.
        work::updates().post([s = s_, op, id = std::move(id), call = std::move(call)]() mutable {
            // The job holds its own copy of the shared_ptr to Shared, so its state stays alive
            // while the job runs.
            AppHandle app = call.app();
            switch (op) {
                // Unlike download, check answers successfully for an older or equal release and
                // just reports available as false.
                case Op::Check: {
                    auto r = fetch_release(*s);
                    if (!r) return call.reject(r.error());
                    const SemVer& current = app.package().version;
                    return call.resolve(release_json(*r, current, compare_versions(r->version, current) > 0));
                }
                case Op::Download: {
                    auto d = download_verified(*s, app, id);
                    if (!d) return call.reject(d.error());
                    Json j = Json::object();
                    j["version"] = d->release.version_text;
                    j["size"] = d->bytes.size();
                    // This replaces any package downloaded earlier.
                    s->pending = std::move(*d);
                    return call.resolve(j);
                }
                case Op::Install:
                    return answer(call, install_pending(*s, app));
                case Op::DownloadAndInstall: {
                    auto d = download_verified(*s, app, id);
                    if (!d) return call.reject(d.error());
                    // The package goes into pending first, because install_pending reads it from
                    // there. If the install fails, it stays pending for a later install.
                    s->pending = std::move(*d);
                    return answer(call, install_pending(*s, app));
                }
            }
        });
        return true;
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace

std::unique_ptr<Plugin> updater(UpdaterOptions options) { return std::make_unique<UpdaterPlugin>(std::move(options)); }

}  // namespace shell::plugins
