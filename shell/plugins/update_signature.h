#pragma once
// The check of an update package's signature, in minisign's file formats:
//
//   public key file   untrusted comment: <text>
//                     Base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))
//   signature file    untrusted comment: <text>
//                     Base64("Ed" or "ED" | key id (8) | Ed25519 signature (64))
//                     trusted comment: <text>
//                     Base64(Ed25519 signature of (signature | trusted comment text))
//
// "Ed" signs the package's bytes, "ED" their BLAKE2b-512 hash. Both signatures must verify,
// and the key ids must agree, before a package counts as signed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/expected.h"

namespace shell::plugins::update_signature {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The key id as minisign prints it (16 upper-case hex digits, the 8 bytes little-endian).
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Reads the two-line public-key file.
Expected<PublicKey> parse_public_key(std::string_view file_text);
// The same from the Base64 of that file (the form the configuration carries).
Expected<PublicKey> parse_public_key_base64(std::string_view base64_text);

// Verifies `data` against a signature file's text. On success, the trusted comment.
Expected<std::string> verify(std::string_view data, std::string_view signature_file, const PublicKey& key);

// Standard Base64 with padding, as the configuration and the release manifest carry.
Expected<std::string> base64_decode(std::string_view text);

}  // namespace shell::plugins::update_signature
