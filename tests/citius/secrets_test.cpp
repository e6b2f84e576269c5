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

#include <gtest/gtest.h>

namespace {

using citius::secrets::KeyStoreEntry;
using citius::secrets::KeyStoreError;

std::string test_service() {
    return "test.orvanta.secrets-" + std::to_string(::getpid()) + ".citius";
}

std::string description(const std::string& user) {
    return "orvanta:" + user + "@" + test_service();
}

key_serial_t session_keyring() { return keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

std::optional<key_serial_t> persistent_keyring() {
    const long id = keyctl_get_persistent(static_cast<uid_t>(-1), session_keyring());
    if (id < 0) return std::nullopt;
    return static_cast<key_serial_t>(id);
}

// Raw kernel access, independent of the code under test.
std::optional<std::string> raw_get(const std::string& user, key_serial_t ring = session_keyring()) {
    const long key = keyctl_search(ring, "user", description(user).c_str(), 0);
    if (key < 0) return std::nullopt;
    void* buf = nullptr;
    const int n = keyctl_read_alloc(static_cast<key_serial_t>(key), &buf);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<const char*>(buf), static_cast<std::size_t>(n));
    std::free(buf);
    return out;
}

void raw_put(const std::string& user, const std::string& payload,
             key_serial_t ring = session_keyring()) {
    ASSERT_GE(add_key("user", description(user).c_str(), payload.data(), payload.size(), ring), 0)
        << std::strerror(errno);
}

// Invalidates every key of this process's entries, wherever it is linked.
void raw_remove_all() {
    for (const char* user : {"credentials", "preferences"}) {
        for (int i = 0; i < 16; ++i) {
            const long key = keyctl_search(session_keyring(), "user", description(user).c_str(), 0);
            if (key < 0) break;
            keyctl_invalidate(static_cast<key_serial_t>(key));
        }
    }
}

// The bytes of keys this user may hold.
long key_quota_bytes() {
    std::ifstream in(::getuid() == 0 ? "/proc/sys/kernel/keys/root_maxbytes"
                                     : "/proc/sys/kernel/keys/maxbytes");
    long bytes = 0;
    in >> bytes;
    return bytes;
}

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        citius::secrets::set_service_name_for_tests(test_service());
        raw_remove_all();
    }
    void TearDown() override { raw_remove_all(); }

    static KeyStoreEntry open(const std::string& user) {
        auto opened = KeyStoreEntry::open(test_service(), user);
        if (auto* e = std::get_if<KeyStoreError>(&opened)) {
            throw std::runtime_error("open failed: " + e->text);
        }
        return std::get<KeyStoreEntry>(std::move(opened));
    }
};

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
    auto read = open("credentials").read();
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "from an earlier session");
}

TEST_F(KeyStore, RefusedPayloads) {
    const KeyStoreEntry entry = open("credentials");
    ASSERT_FALSE(entry.store("kept"));

    auto empty = entry.store("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, KeyStoreError::Kind::Attribute);
    EXPECT_EQ(empty->text, "Attribute password is invalid: empty password");

    // The kernel's limit for one "user" key is 32,767 bytes, checked before any quota.
    auto big = entry.store(std::string(32768, 'b'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, KeyStoreError::Kind::Attribute);
    EXPECT_EQ(big->text, "Attribute password is invalid: rejected by platform");
    EXPECT_EQ(raw_get("credentials"), "kept");

    if (key_quota_bytes() > 2 * 32767) {
        ASSERT_FALSE(entry.store(std::string(32767, 'a')));
        EXPECT_EQ(raw_get("credentials"), std::string(32767, 'a'));
    }
}

TEST_F(KeyStore, QuotaOfAnUnprivilegedUser) {
    const long quota = key_quota_bytes();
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
    raw_put("credentials", std::string("{\"username\":\"\xff\"}"));
    auto read = open("credentials").read();
    ASSERT_TRUE(std::holds_alternative<KeyStoreError>(read));
    EXPECT_EQ(std::get<KeyStoreError>(read).kind, KeyStoreError::Kind::BadEncoding);
    EXPECT_EQ(std::get<KeyStoreError>(read).text, "Data is not UTF-8 encoded");
}

}  // namespace
