// The key-store layer under citius::secrets: entries as kernel keys of type "user", reached
// through the session keyring and kept in the user's persistent keyring.

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "citius/html_text.h"
#include "citius/secrets.h"
#include "identity.h"

namespace citius::secrets {

namespace {

constexpr char kKeyType[] = "user";
// The kernel refuses descriptions longer than this with EINVAL.
constexpr std::size_t kMaxDescription = 4095;

std::mutex& service_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& service_override() {
    static std::optional<std::string> name;
    return name;
}

KeyStoreError no_entry() {
    return {KeyStoreError::Kind::NoEntry, "No matching entry found in secure storage"};
}

KeyStoreError attribute(std::string_view name, std::string_view reason) {
    return {KeyStoreError::Kind::Attribute,
            "Attribute " + std::string(name) + " is invalid: " + std::string(reason)};
}

std::string platform_kind(int err) {
    switch (err) {
        case EDQUOT: return "QuotaExceeded";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOMEM: return "OutOfMemory";
        case ENOKEY: return "KeyNotFound";
        case EKEYEXPIRED: return "KeyExpired";
        case EKEYREVOKED: return "KeyRevoked";
        case ENOSYS:
        case EOPNOTSUPP: return "NotSupported";
        default: return "OsError(" + std::to_string(err) + ": " + std::strerror(err) + ")";
    }
}

KeyStoreError platform(int err) {
    return {KeyStoreError::Kind::Platform,
            "Platform secure storage failure: " + platform_kind(err)};
}

// A key that is gone, expired or revoked is no entry; on a search, so is one we may not see.
bool is_missing(int err, bool searching) {
    return err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED ||
           (searching && err == EACCES);
}

// The key with this description reachable from the session keyring.
std::variant<key_serial_t, KeyStoreError> search(key_serial_t session,
                                                 const std::string& description) {
    const long id = keyctl_search(session, kKeyType, description.c_str(), 0);
    if (id >= 0) return static_cast<key_serial_t>(id);
    const int err = errno;
    if (is_missing(err, true)) return no_entry();
    if (err == EINVAL) return attribute("description", "rejected by platform");
    return platform(err);
}

}  // namespace

std::string service_name() {
    std::lock_guard lock(service_mutex());
    if (service_override()) return *service_override();
    return orvanta::kCitiusService;
}

void set_service_name_for_tests(std::string name) {
    std::lock_guard lock(service_mutex());
    service_override() = std::move(name);
}

std::string entry_description(std::string_view user, std::string_view service) {
    std::string d = kDescriptionPrefix;
    d.append(user);
    d.push_back('@');
    d.append(service);
    return d;
}

std::variant<KeyStoreEntry, KeyStoreError> KeyStoreEntry::open(std::string_view service,
                                                               std::string_view user) {
    const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    if (session < 0) return platform(errno);
    std::optional<std::int32_t> persistent;
    // -1: the calling user. Kernels without persistent keyrings answer EOPNOTSUPP.
    const long p = keyctl_get_persistent(static_cast<uid_t>(-1), session);
    if (p >= 0) persistent = static_cast<std::int32_t>(p);
    return KeyStoreEntry(entry_description(user, service), session, persistent);
}

std::variant<std::string, KeyStoreError> KeyStoreEntry::read() const {
    auto found = search(session_, description_);
    if (auto* e = std::get_if<KeyStoreError>(&found)) return std::move(*e);
    const key_serial_t key = std::get<key_serial_t>(found);

    // Keeps the key reachable from both keyrings. The key was found, so it can be read whatever
    // these answer.
    (void)keyctl_link(key, session_);
    if (persistent_) (void)keyctl_link(key, *persistent_);

    void* buffer = nullptr;
    const int n = keyctl_read_alloc(key, &buffer);
    if (n < 0) {
        const int err = errno;
        // Gone between the search and the read (cleared meanwhile): nothing is stored.
        if (is_missing(err, false)) return no_entry();
        return platform(err);
    }
    std::string text(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    explicit_bzero(buffer, static_cast<std::size_t>(n));
    std::free(buffer);
    if (!html::is_valid_utf8(text)) {
        return KeyStoreError{KeyStoreError::Kind::BadEncoding, "Data is not UTF-8 encoded"};
    }
    return text;
}

std::optional<KeyStoreError> KeyStoreEntry::store(std::string_view text) const {
    if (text.empty()) return attribute("password", "empty password");
    const key_serial_t key =
        add_key(kKeyType, description_.c_str(), text.data(), text.size(), session_);
    if (key < 0) {
        const int err = errno;
        if (err == EINVAL) {
            // Too large a payload (over 32,767 bytes for "user" keys) or too long a description.
            return attribute(description_.size() > kMaxDescription ? "description" : "password",
                             "rejected by platform");
        }
        return platform(err);
    }
    if (persistent_ && keyctl_link(key, *persistent_) < 0) return platform(errno);
    return std::nullopt;
}

std::optional<KeyStoreError> KeyStoreEntry::remove() const {
    auto found = search(session_, description_);
    if (auto* e = std::get_if<KeyStoreError>(&found)) return std::move(*e);
    if (keyctl_invalidate(std::get<key_serial_t>(found)) < 0) {
        const int err = errno;
        if (is_missing(err, false)) return no_entry();
        return platform(err);
    }
    return std::nullopt;
}

}  // namespace citius::secrets
