// The stored records and the operations on them. Records are JSON text: written compactly in
// field order, read back with the shell's record reader (object or array forms).

#include "citius/secrets.h"

#include <nlohmann/json.hpp>

#include "citius/html_text.h"
#include "shell/json_record.h"

namespace citius::secrets {

namespace {

// Every failure from this module carries the code UnexpectedResponse, so callers can tell cases
// apart only by the message.
CitiusError failure(std::string message) {
    return fail(CitiusErrorCode::UnexpectedResponse, std::move(message));
}

// Built once, on first call, as a function-local static. The field names must stay equal to the
// keys credentials_json writes, or saved records will no longer read back.
const shell::json::Record<CitiusCredentials>& credentials_record() {
    static const auto r = shell::json::Record<CitiusCredentials>("CitiusCredentials")
                              .field("username", &CitiusCredentials::username)
                              .field("password", &CitiusCredentials::password);
    return r;
}

// The third argument, false, is the same value as CitiusPreferences' default for fetchUnread.
const shell::json::Record<CitiusPreferences>& preferences_record() {
    static const auto r = shell::json::Record<CitiusPreferences>("CitiusPreferences")
                              .field("fetchUnread", &CitiusPreferences::fetchUnread, false);
    return r;
}

// Dumps strictly: text that is not UTF-8 would otherwise be stored altered (a replaced byte
// in a password is a different password). The caller has checked the strings, so a throw here
// is unexpected; its text is not passed on, as it would quote bytes of the value.
std::optional<std::string> dump(const nlohmann::ordered_json& j) {
    try {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception&) {
        // The exception is dropped unread, so no byte of the value can reach a message.
        return std::nullopt;
    }
}

// Opens the entry for the current service_name() and the given user. A key-store error becomes a
// failure whose message names `what`, e.g. "failed to open secure storage: <kernel text>".
Result<KeyStoreEntry> open_entry(const char* user, std::string_view what) {
    auto opened = KeyStoreEntry::open(service_name(), user);
    if (auto* e = std::get_if<KeyStoreError>(&opened)) {
        return failure("failed to open " + std::string(what) + ": " + e->text);
    }
    return std::get<KeyStoreEntry>(std::move(opened));
}

}  // namespace

// Both strings are checked before any JSON is built. The username is checked first, so when both
// are invalid the message names the username. The message names the field but never quotes its
// value.
Result<std::string> credentials_json(const CitiusCredentials& credentials) {
    const char* bad = !html::is_valid_utf8(credentials.username)   ? "username"
                      : !html::is_valid_utf8(credentials.password) ? "password"
                                                                   : nullptr;
    if (bad) return failure("failed to serialize credentials: " + std::string(bad) + " is not valid UTF-8");
    nlohmann::ordered_json j;
    j["username"] = credentials.username;
    j["password"] = credentials.password;
    auto text = dump(j);
    // Both strings passed the UTF-8 check above, so this branch is not expected to run.
    if (!text) return failure("failed to serialize credentials: invalid text");
    return std::move(*text);
}

Result<std::string> preferences_json(const CitiusPreferences& preferences) {
    nlohmann::ordered_json j;
    j["fetchUnread"] = preferences.fetchUnread;
    auto text = dump(j);
    if (!text) return failure("failed to serialize preferences: invalid text");
    return std::move(*text);
}

Result<CitiusCredentials> parse_credentials(std::string_view text) {
    // The stored text holds the password: a failure must not quote it.
    auto read = shell::json::read_text(credentials_record(), text, {.quote_values = false});
    // The reader's message is passed through unchanged, under this module's error code.
    if (!read) return failure(std::move(read).error().message);
    return std::move(read).value();
}

Result<CitiusPreferences> parse_preferences(std::string_view text) {
    auto read = shell::json::read_text(preferences_record(), text);
    if (!read) return failure(std::move(read).error().message);
    return std::move(read).value();
}

Result<KeyStoreEntry> credentials_entry() { return open_entry(kCredentialsUser, "secure storage"); }

Result<KeyStoreEntry> preferences_entry() {
    return open_entry(kPreferencesUser, "preferences storage");
}

// A missing, expired, revoked or hidden key means nothing is stored and gives an empty optional,
// not an error. Any other read error, text that is not UTF-8 included, and any parse error are
// failures.
Result<std::optional<CitiusCredentials>> load() {
    auto entry = credentials_entry();
    if (!entry) return std::move(entry).error();
    auto read = entry->read();
    if (auto* e = std::get_if<KeyStoreError>(&read)) {
        if (e->no_entry()) return std::optional<CitiusCredentials>();
        return failure("failed to read credentials: " + e->text);
    }
    auto parsed = parse_credentials(std::get<std::string>(read));
    if (!parsed) return failure("failed to parse stored credentials: " + parsed.error().message);
    return std::optional<CitiusCredentials>(std::move(parsed).value());
}

// The username is checked after trimming but saved untrimmed; the password is neither trimmed nor
// checked that way. So a username of " " is refused, while a password of " " is accepted. Bad
// input fails before the key store is opened.
Result<void> save(const CitiusCredentials& credentials) {
    if (html::trim(credentials.username).empty() || credentials.password.empty()) {
        return failure("username and password are required");
    }
    auto text = credentials_json(credentials);
    if (!text) return std::move(text).error();
    auto entry = credentials_entry();
    if (!entry) return std::move(entry).error();
    // A set optional means the store failed. The JSON text always holds at least its braces, so
    // store's refusal of an empty payload never applies here.
    if (auto e = entry->store(*text)) return failure("failed to save credentials: " + e->text);
    return {};
}

// A key that is already gone counts as success, so clearing twice, or with nothing stored,
// succeeds.
Result<void> clear() {
    auto entry = credentials_entry();
    if (!entry) return std::move(entry).error();
    if (auto e = entry->remove(); e && !e->no_entry()) {
        return failure("failed to clear credentials: " + e->text);
    }
    return {};
}

Result<CitiusPreferences> load_preferences() {
    auto entry = preferences_entry();
    if (!entry) return std::move(entry).error();
    auto read = entry->read();
    if (auto* e = std::get_if<KeyStoreError>(&read)) {
        // Nothing stored gives the defaults, so fetchUnread is false.
        if (e->no_entry()) return CitiusPreferences{};
        return failure("failed to read preferences: " + e->text);
    }
    auto parsed = parse_preferences(std::get<std::string>(read));
    if (!parsed) return failure("failed to parse stored preferences: " + parsed.error().message);
    return std::move(parsed).value();
}

Result<void> save_preferences(const CitiusPreferences& preferences) {
    auto text = preferences_json(preferences);
    if (!text) return std::move(text).error();
    auto entry = preferences_entry();
    if (!entry) return std::move(entry).error();
    if (auto e = entry->store(*text)) return failure("failed to save preferences: " + e->text);
    return {};
}

}  // namespace citius::secrets
