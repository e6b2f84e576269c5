// What the signature check of an update package costs, by package size, in both minisign forms
// (Ed25519 over the bytes, and over their BLAKE2b-512 hash).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "shell/plugins/update_signature.h"

namespace {

namespace sig = shell::plugins::update_signature;

// Standard base64 of bin. libsodium's encoded length counts the closing NUL, which the resize
// drops: 64 bytes give 89 slots and 88 characters.
std::string b64(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

void BM_VerifyPackage(benchmark::State& state) {
    if (sodium_init() < 0) return state.SkipWithError("sodium_init");
    // The second argument picks the form: 0 signs the bytes themselves, 1 signs their 64-byte
    // BLAKE2b hash.
    const bool prehashed = state.range(1) != 0;
    std::string data(static_cast<size_t>(state.range(0)), 'p');
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    unsigned char digest[64];
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long len = data.size();
    // In the prehashed form the signed message becomes the digest, so len drops from the package
    // size to 64.
    if (prehashed) {
        crypto_generichash(digest, 64, msg, len, nullptr, 0);
        msg = digest;
        len = 64;
    }
    unsigned char s[64], g[64];
    crypto_sign_detached(s, nullptr, msg, len, sk);
    const std::string comment = "timestamp:1";
    std::string gm(reinterpret_cast<const char*>(s), 64);
    gm += comment;
    // The second signature covers the first signature followed by the trusted comment text.
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(gm.data()), gm.size(), sk);
    // An untrusted comment line comes first. It is followed by base64 of the algorithm tag ("ED"
    // when prehashed, "Ed" otherwise), the key id and the signature. Then come the trusted comment
    // line and base64 of the second signature.
    const std::string file = "untrusted comment: x\n" +
                             b64(std::string(prehashed ? "ED" : "Ed") + id + std::string(reinterpret_cast<const char*>(s), 64)) +
                             "\ntrusted comment: " + comment + "\n" + b64(std::string(reinterpret_cast<const char*>(g), 64)) + "\n";
    // The public key carries the same key id as the signature, and its tag is "Ed" in both forms.
    auto key = sig::parse_public_key("untrusted comment: k\n" + b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)));
    if (!key) return state.SkipWithError("key");
    for (auto _ : state) {
        auto r = sig::verify(data, file, *key);
        if (!r) return state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Four runs: 1 MiB and 64 MiB packages, each in both forms.
BENCHMARK(BM_VerifyPackage)->ArgsProduct({{1 << 20, 64 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
