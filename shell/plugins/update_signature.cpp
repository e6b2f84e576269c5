/*
 * Parses minisign public-key and signature files and checks a package's bytes against them with
 * libsodium. Both file readers split the text with lines_of, drop trailing empty lines, check the
 * comment prefixes and decode the payload line with base64_decode. verify then checks, in order,
 * the algorithm bytes, the key id, the Ed25519 signature over the bytes or over their BLAKE2b-512
 * hash, and last the global signature over the signature and the trusted comment. The two
 * functions that use libsodium first call sodium_ready, which initialises the library once per
 * process.
 */
#include "shell/plugins/update_signature.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace shell::plugins::update_signature {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The function-local static runs sodium_init once, on first use, and caches the result for every
// later call; 0 and 1 (already initialised) both count as success, and only -1 fails.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Splits on '\n' and strips one trailing '\r' from each line, so CRLF files read like LF ones. A
// final newline adds no empty last entry, but blank lines inside the text stay: "a\r\nb\n" gives
// {"a", "b"}, while "a\n\n" gives {"a", ""}, which is why callers pop trailing empty lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Strips only ASCII space, tab, CR and LF from both ends, so Base64 lines with stray indentation
// or line endings still decode.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Four Base64 characters decode to at most three bytes, so the buffer plus three bytes of slack
// always fits: a 56-character key line fits in 42 + 3. No ignore set is passed, and end must reach
// the end of the text, so any character the decoder stops at fails the call instead of truncating
// it. len is the real decoded size.
Expected<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return Error{"the cryptography library cannot start"};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error{"not valid Base64"};
    out.resize(len);
    return out;
}

// Prints the bytes from index 7 down to 0 as two upper-case hex digits each, so the id reads as a
// little-endian 64-bit number: id[0] = 0x01 with the rest zero prints "0000000000000001".
std::string key_id_text(const std::array<unsigned char, 8>& id) {
    std::string out;
    char buf[3];
    for (int i = 7; i >= 0; --i) {
        std::snprintf(buf, sizeof buf, "%02X", id[static_cast<size_t>(i)]);
        out += buf;
    }
    return out;
}

Expected<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Trailing blank lines were dropped first, so exactly two lines must remain, and the first
    // must carry the untrusted-comment prefix.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return Error{"the public key is not a minisign public-key file (a comment line, then the key line)"};
    auto raw = base64_decode(trim(lines[1]));
    // 42 bytes are 2 algorithm bytes, the 8-byte key id at offsets 2 to 9 and the 32-byte key at
    // offsets 10 to 41, which fill PublicKey exactly.
    if (!raw || raw->size() != 42) return Error{"the public key line is not a minisign key"};
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"the public key is not an Ed25519 minisign key"};
    PublicKey k;
    std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), k.key.begin());
    return k;
}

// The outer Base64 decodes to the text of a key file, which parse_public_key then reads. A failure
// at this outer step replaces base64_decode's message with its own.
Expected<PublicKey> parse_public_key_base64(std::string_view base64_text) {
    auto file = base64_decode(trim(base64_text));
    if (!file) return Error{"the public key is not valid Base64"};
    return parse_public_key(*file);
}

Expected<std::string> verify(std::string_view data, std::string_view signature_file, const PublicKey& key) {
    if (!sodium_ready()) return Error{"the cryptography library cannot start"};
    auto lines = lines_of(signature_file);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Four lines are required: untrusted comment, signature, trusted comment and global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return Error{"the signature is not a minisign signature file"};

    auto sig = base64_decode(trim(lines[1]));
    // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519 signature.
    if (!sig || sig->size() != 74) return Error{"the signature line is not a minisign signature"};
    // "ED" marks a signature over the BLAKE2b-512 hash of the data rather than the data itself.
    // Any pair other than "Ed" or "ED" is refused.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
        return Error{"the signature uses an algorithm other than Ed25519"};

    std::array<unsigned char, 8> id{};
    std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
    // The key ids are compared before any signature check, so a package signed with another key is
    // reported as that, with both ids printed, rather than as a failed signature.
    if (id != key.key_id)
        return Error{"the package was signed with another key (key id " + key_id_text(id) + ", expected " +
                     key_id_text(key.key_id) + ")"};

    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long msg_len = data.size();
    // For prehashed signatures, the unkeyed 64-byte generic hash of the data takes the place of
    // the message. The static_assert pins that length to the 64 bytes the format uses.
    if (prehashed) {
        static_assert(crypto_generichash_BYTES_MAX == 64);
        crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
        msg = digest.data();
        msg_len = digest.size();
    }
    if (crypto_sign_verify_detached(sig_bytes, msg, msg_len, key.key.data()) != 0)
        return Error{"the package's signature does not verify: the package or its signature was altered"};

    // The trusted comment is signed together with the signature; an altered comment fails.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) return Error{"the signature's trusted-comment line is not a signature"};
    // The global signature covers the 64 raw signature bytes followed directly by the comment text
    // after its prefix, with no separator between them.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return Error{"the signature's trusted comment does not verify: the signature was altered"};
    // The comment is returned only after both signatures have verified.
    return std::string(comment);
}

}  // namespace shell::plugins::update_signature
