#pragma once
// The CITIUS credentials and the one stored preference, kept as JSON text in the Linux kernel key
// store (keys of type "user" in the session keyring, linked into the user's persistent keyring).
// Every call opens its entry afresh; nothing is cached between calls and no lock is taken.
// The password never appears in a message of this module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "citius/error.h"

namespace citius::secrets {

struct CitiusCredentials {
    std::string username;  // as the page sent it, never trimmed
    std::string password;
};

struct CitiusPreferences {
    bool fetchUnread = false;
};

// ---- Service name --------------------------------------------------------------------------

// The key-store service name: the product's constant unless a test has set its own.
std::string service_name();
// For tests and test-only executables, so they never touch the real entries. The product never
// calls this.
void set_service_name_for_tests(std::string name);

// ---- Key-store layer -----------------------------------------------------------------------

inline constexpr char kDescriptionPrefix[] = "orvanta:";
inline constexpr char kCredentialsUser[] = "credentials";
inline constexpr char kPreferencesUser[] = "preferences";

// "orvanta:<user>@<service>": the description of the entry's kernel key.
std::string entry_description(std::string_view user, std::string_view service);

struct KeyStoreError {
    enum class Kind : std::uint8_t {
        NoEntry,      // no such key, or it expired, was revoked, or access to it was denied
        BadEncoding,  // the payload read is not UTF-8
        Attribute,    // the kernel refused the arguments or the description
        Platform,     // any other kernel failure
    };
    Kind kind;
    std::string text;  // the key store's failure text

    bool no_entry() const { return kind == Kind::NoEntry; }
};

// One entry (service name, user name) of the key store, opened but not yet read or written.
class KeyStoreEntry {
public:
    // Looks up the session keyring (without creating one) and links the user's persistent
    // keyring into it where the kernel has one (failure there is ignored).
    static std::variant<KeyStoreEntry, KeyStoreError> open(std::string_view service,
                                                           std::string_view user);

    const std::string& description() const { return description_; }

    // The payload as text; NoEntry when there is no such key.
    std::variant<std::string, KeyStoreError> read() const;
    // Creates the key or replaces its payload. An empty payload is refused.
    std::optional<KeyStoreError> store(std::string_view text) const;
    // Invalidates the key; NoEntry when there is none.
    std::optional<KeyStoreError> remove() const;

private:
    KeyStoreEntry(std::string description, std::int32_t session, std::optional<std::int32_t> persistent)
        : description_(std::move(description)), session_(session), persistent_(persistent) {}

    std::string description_;
    std::int32_t session_;
    std::optional<std::int32_t> persistent_;
};

// ---- Records -------------------------------------------------------------------------------

// Compact JSON in field order: {"username":"...","password":"..."} and {"fetchUnread":false}.
// Text that is not valid UTF-8 is refused rather than altered.
Result<std::string> credentials_json(const CitiusCredentials& credentials);
Result<std::string> preferences_json(const CitiusPreferences& preferences);
// Reads a stored record; the error message is the JSON reader's text, ending with the position.
Result<CitiusCredentials> parse_credentials(std::string_view text);
Result<CitiusPreferences> parse_preferences(std::string_view text);

// ---- Operations ----------------------------------------------------------------------------

Result<KeyStoreEntry> credentials_entry();
Result<KeyStoreEntry> preferences_entry();

// None when nothing is stored.
Result<std::optional<CitiusCredentials>> load();
Result<void> save(const CitiusCredentials& credentials);
Result<void> clear();
// The defaults when nothing is stored.
Result<CitiusPreferences> load_preferences();
Result<void> save_preferences(const CitiusPreferences& preferences);

}  // namespace citius::secrets
