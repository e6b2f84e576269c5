// Tests against the real kernel key store. Every test uses a service name of its own process, so
// the real entries in the user's persistent keyring are never touched, and removes its keys.

#include "citius/secrets.h"

#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using citius::secrets::KeyStoreEntry;
using citius::secrets::KeyStoreError;

// The pid in the name keeps concurrent runs apart. SetUp points the library at this same name.
std::string test_service() {
    return "test.orvanta.secrets-" + std::to_string(::getpid()) + ".citius";
}

// The kernel description under which an entry for this service and user is expected to be stored.
// StoreReadReplaceRemove checks that the library uses exactly this form.
std::string description(const std::string& user) {
    return "orvanta:" + user + "@" + test_service();
}

// Flag 0 asks for the existing session keyring without creating one.
key_serial_t session_keyring() { return keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

std::optional<key_serial_t> persistent_keyring() {
    // A uid of -1 means the caller's own persistent keyring, which the kernel also links into the
    // session keyring. A negative result is taken to mean the kernel offers none, and the tests
    // that need it skip.
    const long id = keyctl_get_persistent(static_cast<uid_t>(-1), session_keyring());
    if (id < 0) return std::nullopt;
    return static_cast<key_serial_t>(id);
}

// Raw kernel access, independent of the code under test.
std::optional<std::string> raw_get(const std::string& user, key_serial_t ring = session_keyring()) {
    // keyctl_search also descends into linked keyrings, so searching the session keyring finds
    // keys held in the linked persistent keyring as well.
    const long key = keyctl_search(ring, "user", description(user).c_str(), 0);
    if (key < 0) return std::nullopt;
    void* buf = nullptr;
    // keyctl_read_alloc allocates the buffer, which must be released with free, and returns the
    // payload length. The string is built from that length, so every byte of the payload is kept.
    const int n = keyctl_read_alloc(static_cast<key_serial_t>(key), &buf);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<const char*>(buf), static_cast<std::size_t>(n));
    std::free(buf);
    return out;
}

void raw_put(const std::string& user, const std::string& payload,
             key_serial_t ring = session_keyring()) {
    // add_key updates a key of the same type and description already in that keyring instead of
    // adding a second one. A failed ASSERT here returns only from this helper, and the test goes
    // on.
    ASSERT_GE(add_key("user", description(user).c_str(), payload.data(), payload.size(), ring), 0)
        << std::strerror(errno);
}

// Invalidates every key of this process's entries, wherever it is linked.
void raw_remove_all() {
    for (const char* user : {"credentials", "preferences"}) {
        // One description may be held by several keys, for example in both the session and the
        // persistent keyring. Each round invalidates one key found through the session keyring,
        // and the loop stops once none is left, or after 16 rounds.
        for (int i = 0; i < 16; ++i) {
            const long key = keyctl_search(session_keyring(), "user", description(user).c_str(), 0);
            if (key < 0) break;
            // Invalidation removes the key from every keyring that links it, not only from the one
            // searched.
            keyctl_invalidate(static_cast<key_serial_t>(key));
        }
    }
}

// The bytes of keys this user may hold.
long key_quota_bytes() {
    // Root has its own quota file. If the file cannot be read, the result stays 0.
    std::ifstream in(::getuid() == 0 ? "/proc/sys/kernel/keys/root_maxbytes"
                                     : "/proc/sys/kernel/keys/maxbytes");
    long bytes = 0;
    in >> bytes;
    return bytes;
}

class KeyStore : public ::testing::Test {
protected:
    // Every KeyStore and Secrets test first redirects the library to the per-process service name
    // and removes any leftover keys. TearDown removes them again.
    void SetUp() override {
        citius::secrets::set_service_name_for_tests(test_service());
        raw_remove_all();
    }
    void TearDown() override { raw_remove_all(); }

    // Turns an open failure into an exception carrying the error text, so the test stops there
    // with that message.
    static KeyStoreEntry open(const std::string& user) {
        auto opened = KeyStoreEntry::open(test_service(), user);
        if (auto* e = std::get_if<KeyStoreError>(&opened)) {
            throw std::runtime_error("open failed: " + e->text);
        }
        return std::get<KeyStoreEntry>(std::move(opened));
    }
};

// store and remove return an optional error that is empty on success, while read returns either
// the value or an error. Storing twice replaces the value. Removing an entry that is already gone
// reports no_entry, as reading a missing one does.
TEST_F(KeyStore, StoreReadReplaceRemove) {
    const KeyStoreEntry entry = open("credentials");
    EXPECT_EQ(entry.description(), description("credentials"));

    auto missing = entry.read();
    ASSERT_TRUE(std::holds_alternative<KeyStoreError>(missing));
    EXPECT_TRUE(std::get<KeyStoreError>(missing).no_entry());
    EXPECT_EQ(std::get<KeyStoreError>(missing).text, "No matching entry found in secure storage");

    ASSERT_FALSE(entry.store("first"));
    ASSERT_FALSE(entry.store("second value"));
    EXPECT_EQ(raw_get("credentials"), "second value");
    auto read = entry.read();
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "second value");

    // Only the one entry was written.
    EXPECT_EQ(raw_get("preferences"), std::nullopt);

    EXPECT_FALSE(entry.remove());
    EXPECT_EQ(raw_get("credentials"), std::nullopt);
    auto again = entry.remove();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->no_entry());
    EXPECT_TRUE(std::get<KeyStoreError>(entry.read()).no_entry());
}

// Reading straight from the persistent keyring shows that store puts the key there, not only in
// the session keyring.
TEST_F(KeyStore, StoredKeyIsKeptInThePersistentKeyring) {
    const auto persistent = persistent_keyring();
    if (!persistent) GTEST_SKIP() << "this kernel has no persistent keyrings";
    ASSERT_FALSE(open("preferences").store("{\"fetchUnread\":true}"));
    EXPECT_EQ(raw_get("preferences", *persistent), "{\"fetchUnread\":true}");
}

TEST_F(KeyStore, KeyOnlyInThePersistentKeyringIsFound) {
    // What a new login session sees: the entry lives in the persistent keyring alone.
    const auto persistent = persistent_keyring();
    if (!persistent) GTEST_SKIP() << "this kernel has no persistent keyrings";
    raw_put("credentials", "from an earlier session", *persistent);
    const KeyStoreEntry entry = open("credentials");
    auto read = entry.read();
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "from an earlier session");

    // A new value replaces the old one in the persistent keyring too.
    ASSERT_FALSE(entry.store("new"));
    EXPECT_EQ(raw_get("credentials", *persistent), "new");
    EXPECT_EQ(std::get<std::string>(entry.read()), "new");
}

// A 5000-character service name makes the description too long for the kernel. Opening still
// succeeds, and the refusal appears only when the kernel is called by store or read. save goes
// through the same service name and adds its own prefix to the text.
TEST_F(KeyStore, DescriptionTheKernelRefuses) {
    const std::string service(5000, 's');
    citius::secrets::set_service_name_for_tests(service);
    auto opened = KeyStoreEntry::open(service, "credentials");
    ASSERT_TRUE(std::holds_alternative<KeyStoreEntry>(opened));
    const auto& entry = std::get<KeyStoreEntry>(opened);
    auto stored = entry.store("x");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text, "Attribute description is invalid: rejected by platform");
    auto read = entry.read();
    ASSERT_TRUE(std::holds_alternative<KeyStoreError>(read));
    EXPECT_EQ(std::get<KeyStoreError>(read).text, "Attribute description is invalid: rejected by platform");

    auto saved = citius::secrets::save({"user", "pw"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              "failed to save credentials: Attribute description is invalid: rejected by platform");
}

TEST_F(KeyStore, RefusedPayloads) {
    const KeyStoreEntry entry = open("credentials");
    ASSERT_FALSE(entry.store("kept"));

    // An empty payload is refused by the library as an Attribute error, before the kernel is
    // asked.
    auto empty = entry.store("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, KeyStoreError::Kind::Attribute);
    EXPECT_EQ(empty->text, "Attribute password is invalid: empty password");

    // The kernel's limit for one "user" key is 32,767 bytes, checked before any quota.
    auto big = entry.store(std::string(32768, 'b'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, KeyStoreError::Kind::Attribute);
    EXPECT_EQ(big->text, "Attribute password is invalid: rejected by platform");
    // Both refusals leave the earlier value in place.
    EXPECT_EQ(raw_get("credentials"), "kept");

    // The largest accepted size is tried only when the quota leaves room for two keys of 32,767
    // bytes.
    if (key_quota_bytes() > 2 * 32767) {
        ASSERT_FALSE(entry.store(std::string(32767, 'a')));
        EXPECT_EQ(raw_get("credentials"), std::string(32767, 'a'));
    }
}

TEST_F(KeyStore, QuotaOfAnUnprivilegedUser) {
    const long quota = key_quota_bytes();
    // Example: a quota of 20000 gives a payload of 20001 bytes. That is under the 32,767-byte size
    // limit, so the quota error, of Platform kind, is what comes back.
    if (::getuid() == 0 || quota >= 32767) GTEST_SKIP() << "no key quota below the size limit";
    const KeyStoreEntry entry = open("credentials");
    ASSERT_FALSE(entry.store("kept"));
    auto refused = entry.store(std::string(static_cast<std::size_t>(quota) + 1, 'q'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, KeyStoreError::Kind::Platform);
    EXPECT_EQ(refused->text, "Platform secure storage failure: QuotaExceeded");
    EXPECT_EQ(raw_get("credentials"), "kept");
}

TEST_F(KeyStore, PayloadThatIsNotUtf8) {
    // The payload is written raw, bypassing the library, so read has to check the encoding itself.
    raw_put("credentials", std::string("{\"username\":\"\xff\"}"));
    auto read = open("credentials").read();
    ASSERT_TRUE(std::holds_alternative<KeyStoreError>(read));
    EXPECT_EQ(std::get<KeyStoreError>(read).kind, KeyStoreError::Kind::BadEncoding);
    EXPECT_EQ(std::get<KeyStoreError>(read).text, "Data is not UTF-8 encoded");
}

}  // namespace

namespace {

using citius::secrets::CitiusCredentials;
using citius::secrets::CitiusPreferences;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace secrets = citius::secrets;

using Secrets = KeyStore;

// With nothing stored, load succeeds with an empty optional, preferences fall back to
// fetchUnread=false, and clear succeeds.
TEST_F(Secrets, NothingStored) {
    auto creds = secrets::load();
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(*creds, std::nullopt);
    auto prefs = secrets::load_preferences();
    ASSERT_TRUE(prefs) << prefs.error().message;
    EXPECT_FALSE(prefs->fetchUnread);
    auto cleared = secrets::clear();
    EXPECT_TRUE(cleared) << cleared.error().message;
}

// Blanks in both fields are stored and read back unchanged, as compact JSON with username first. A
// second save replaces the first. clear succeeds again once nothing is left to remove.
TEST_F(Secrets, SaveLoadClearKeepsBlanks) {
    ASSERT_TRUE(secrets::save({"  jose silva ", " "}));
    EXPECT_EQ(raw_get("credentials"), R"({"username":"  jose silva ","password":" "})");
    auto creds = secrets::load();
    ASSERT_TRUE(creds && *creds);
    EXPECT_EQ((*creds)->username, "  jose silva ");
    EXPECT_EQ((*creds)->password, " ");

    ASSERT_TRUE(secrets::save({"maria", "segredo"}));
    EXPECT_EQ(raw_get("credentials"), R"({"username":"maria","password":"segredo"})");

    ASSERT_TRUE(secrets::clear());
    EXPECT_EQ(raw_get("credentials"), std::nullopt);
    EXPECT_EQ(*secrets::load(), std::nullopt);
    EXPECT_TRUE(secrets::clear());
}

TEST_F(Secrets, StoredJsonIsCompactAndEscaped) {
    ASSERT_TRUE(secrets::save({"a\"b\\c/\x01\n\t\xc3\xa7\xc3\xa3o", "p\x7f\xe2\x82\xac"}));
    EXPECT_EQ(raw_get("credentials"),
              "{\"username\":\"a\\\"b\\\\c/\\u0001\\n\\t\xc3\xa7\xc3\xa3o\",\"password\":\"p\x7f\xe2\x82\xac\"}");
    auto creds = secrets::load();
    ASSERT_TRUE(creds && *creds);
    EXPECT_EQ((*creds)->username, "a\"b\\c/\x01\n\t\xc3\xa7\xc3\xa3o");

    ASSERT_TRUE(secrets::save_preferences({true}));
    EXPECT_EQ(raw_get("preferences"), R"({"fetchUnread":true})");
    EXPECT_TRUE(secrets::load_preferences()->fetchUnread);
    ASSERT_TRUE(secrets::save_preferences({false}));
    EXPECT_EQ(raw_get("preferences"), R"({"fetchUnread":false})");
    EXPECT_FALSE(secrets::load_preferences()->fetchUnread);
    // The preference is not touched by the credentials.
    ASSERT_TRUE(secrets::clear());
    EXPECT_EQ(raw_get("preferences"), R"({"fetchUnread":false})");
}

// A username made only of blanks (spaces, tab, newline, U+00A0) counts as missing, while a
// password counts as missing only when empty, since " " was accepted earlier. The check runs
// before storing, so a refused save keeps whatever value was there.
TEST_F(Secrets, SaveRefusesMissingValuesBeforeStoring) {
    const CitiusCredentials refused[] = {
        {"", "pw"}, {"   ", "pw"}, {"\xc2\xa0\t\n", "pw"}, {"user", ""}, {"", ""},
    };
    for (const auto& c : refused) {
        auto r = secrets::save(c);
        ASSERT_FALSE(r) << "username '" << c.username << "'";
        EXPECT_EQ(r.error().code, citius::CitiusErrorCode::UnexpectedResponse);
        EXPECT_EQ(r.error().message, "username and password are required");
        EXPECT_EQ(raw_get("credentials"), std::nullopt);
    }
    ASSERT_TRUE(secrets::save({"user", "pw"}));
    EXPECT_FALSE(secrets::save({" ", "other"}));
    EXPECT_EQ(raw_get("credentials"), R"({"username":"user","password":"pw"})");
}

TEST_F(Secrets, PasswordThatIsNotUtf8IsRefusedNotAltered) {
    ASSERT_TRUE(secrets::save({"user", "pw"}));
    // The password ends in an incomplete sequence and holds a 0xFF byte. Serialization fails
    // instead of replacing them, and the stored value stays as it was.
    auto r = secrets::save({"user", "se\xffgr\xc3"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to serialize credentials: password is not valid UTF-8");
    EXPECT_EQ(raw_get("credentials"), R"({"username":"user","password":"pw"})");
}

TEST_F(Secrets, TooLargeAValueIsRefusedAndThePreviousOneStays) {
    ASSERT_TRUE(secrets::save({"user", "pw"}));
    const std::string huge(40000, 'x');
    // A 40000-byte password makes the JSON larger than the kernel allows for one "user" key. The
    // failure is mapped to UnexpectedResponse and the earlier credentials remain readable.
    auto r = secrets::save({"user", huge});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(r.error().message,
              "failed to save credentials: Attribute password is invalid: rejected by platform");
    EXPECT_EQ(raw_get("credentials"), R"({"username":"user","password":"pw"})");
    EXPECT_EQ((*secrets::load())->password, "pw");
}

// Undecodable stored bytes are reported with a prefix naming which entry failed, and the stored
// value is not altered.
TEST_F(Secrets, ReadFailuresAreReportedAndLeaveTheValue) {
    raw_put("credentials", "{\"username\":\"u\",\"password\":\"\xc3\"}");
    auto r = secrets::load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to read credentials: Data is not UTF-8 encoded");

    raw_put("preferences", "\xff");
    auto p = secrets::load_preferences();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "failed to read preferences: Data is not UTF-8 encoded");
    EXPECT_EQ(raw_get("preferences"), "\xff");
}

// An empty fault matches any message, because every string contains the empty string. The position
// is the message's ending, " at line L column C".
struct StoredCase {
    const char* stored;
    // Either the values read...
    std::optional<CitiusCredentials> credentials;
    // ...or what the failure names and where.
    const char* fault = "";
    const char* position = "";
};

TEST_F(Secrets, StoredCredentialsAccepted) {
    const StoredCase cases[] = {
        {R"({"username":"u","password":"p"})", CitiusCredentials{"u", "p"}},
        {R"({"password":"p","username":"u"})", CitiusCredentials{"u", "p"}},
        {" \t\r\n[\"u\",\"p\"]\n ", CitiusCredentials{"u", "p"}},
        {R"({"username":"u","extra":{"a":[1,null,"x"]},"password":"p"})", CitiusCredentials{"u", "p"}},
        {R"({"user\u006eame":"u","password":"p\u00e7"})", CitiusCredentials{"u", "p\xc3\xa7"}},
        {R"({"username":"u"})", std::nullopt, "password", " at line 1 column 16"},
        {"{\n  \"password\": \"p\"\n}", std::nullopt, "username", " at line 3 column 1"},
        {R"({"username":"u","username":"v","password":"p"})", std::nullopt,
         "duplicate field `username`", " at line 1 column 26"},
        {R"({"Username":"u","password":"p"})", std::nullopt, "missing field `username`",
         " at line 1 column 31"},
        {R"(["u"])", std::nullopt, "struct CitiusCredentials with 2 elements", " at line 1 column 5"},
        {R"(["u","p","q"])", std::nullopt, "", " at line 1 column 10"},
        {R"("u:p")", std::nullopt, "expected struct CitiusCredentials", " at line 1 column 5"},
        {"null", std::nullopt, "expected struct CitiusCredentials", " at line 1 column 4"},
        {R"({"username":1,"password":"p"})", std::nullopt, "expected a string", " at line 1 column 13"},
        {R"({"username":"u","password":"p"} x)", std::nullopt, "trailing characters",
         " at line 1 column 33"},
        {R"({"username":"u","password":"p"}{})", std::nullopt, "trailing characters",
         " at line 1 column 32"},
        {R"({"username":"u","password":"p","extra":[1,})", std::nullopt, "", " at line 1 column 43"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        raw_put("credentials", c.stored);
        auto r = secrets::load();
        if (c.credentials) {
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_TRUE(*r);
            EXPECT_EQ((*r)->username, c.credentials->username);
            EXPECT_EQ((*r)->password, c.credentials->password);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, citius::CitiusErrorCode::UnexpectedResponse);
            EXPECT_THAT(r.error().message, StartsWith("failed to parse stored credentials: "));
            EXPECT_THAT(r.error().message, HasSubstr(c.fault));
            EXPECT_THAT(r.error().message, EndsWith(c.position));
        }
        // Reading never changes what is stored.
        EXPECT_EQ(raw_get("credentials"), c.stored);
    }
}

// No parse error may quote the stored text. Unterminated strings, extra elements, trailing text
// and values of the wrong kind must all leave the password and the odd value out of the message.
TEST_F(Secrets, ParseFailuresDoNotQuoteThePassword) {
    const char* stored[] = {
        R"({"username":"u","password":"s3cr3t-pw)",
        R"({"username":"u","password":"s3cr3t-pw")",
        R"({"username":"u","password":"s3cr3t-pw"} s3cr3t)",
        R"(["u","s3cr3t-pw","s3cr3t-pw"])",
        R"(["u",["s3cr3t-pw"]])",
        R"({"username":"u","password":{"s3cr3t-pw":1}})",
        // A value of the wrong kind is named by its kind only.
        R"({"username":"u","password":73313373})",
        R"({"username":"s3cr3t-pw","password":true})",
        R"(["u",7331.3373])",
        R"("s3cr3t-pw")",
    };
    for (const char* text : stored) {
        SCOPED_TRACE(text);
        raw_put("credentials", text);
        auto r = secrets::load();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("7331")));
    }
}

// Unknown keys are dropped on load, so saving what was loaded writes only the two known fields.
TEST_F(Secrets, ExtraKeyIsDroppedOnTheNextSave) {
    raw_put("credentials", R"({"note":"x","username":"u","password":"p"})");
    auto r = secrets::load();
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE(secrets::save(**r));
    EXPECT_EQ(raw_get("credentials"), R"({"username":"u","password":"p"})");
}

// {} and [] both mean fetchUnread=false, the one-element array form is accepted, and unknown keys
// are skipped. null and a quoted "true" are refused as non-booleans, and duplicate keys and
// trailing text are refused.
TEST_F(Secrets, StoredPreferencesAccepted) {
    struct Case {
        const char* stored;
        std::optional<bool> fetch_unread;
        const char* fault = "";
        const char* position = "";
    };
    const Case cases[] = {
        {"{}", false},
        {"[]", false},
        {"[true]", true},
        {"\n{\"other\":[{}],\"fetchUnread\":true}\t", true},
        {R"({"fetchUnread":false})", false},
        {R"({"fetchUnread":null})", std::nullopt, "expected a boolean", " at line 1 column 19"},
        {R"({"fetchUnread":"true"})", std::nullopt, "expected a boolean", " at line 1 column 21"},
        {R"([true,false])", std::nullopt, "", " at line 1 column 7"},
        {R"([null])", std::nullopt, "expected a boolean", " at line 1 column 5"},
        {R"({"fetchUnread":true,"fetchUnread":true})", std::nullopt,
         "duplicate field `fetchUnread`", " at line 1 column 33"},
        {"true", std::nullopt, "expected struct CitiusPreferences", " at line 1 column 4"},
        {R"({"fetchUnread":true}])", std::nullopt, "trailing characters", " at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        raw_put("preferences", c.stored);
        auto r = secrets::load_preferences();
        // A row with false still counts as accepted, because its optional holds a value.
        if (c.fetch_unread) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->fetchUnread, c.fetch_unread.value_or(false));
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message, StartsWith("failed to parse stored preferences: "));
            EXPECT_THAT(r.error().message, HasSubstr(c.fault));
            EXPECT_THAT(r.error().message, EndsWith(c.position));
        }
    }
}

}  // namespace
