#pragma once
// The portal client's reply body, as it arrives (internal to citius::client): gzip inflated by
// zlib, a size limit checked on the inflated bytes, and for pages lossy UTF-8 decoding done in
// the same pass, so that the body is held once and never past its limit.
//
// Workaround, curl: with CURLOPT_ACCEPT_ENCODING, curl takes a gzip stream that stops early as
// complete once Content-Length bytes have arrived (libcurl 7.88). The client therefore announces
// gzip itself, turns curl's decoding off (CURLOPT_HTTP_CONTENT_DECODING 0) and inflates here,
// where a stream that never reaches its end is a decoding failure. It can go when curl reports
// a truncated gzip stream (check: the cut-gzip cases of client_test with curl's decoding on).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace citius::client {

class BodyReader {
public:
    enum class Mode { Text, Bytes };
    enum class Failure { None, Body, Decode };

    BodyReader(Mode mode, std::size_t limit);
    ~BodyReader();
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // Before the first byte: whether the body is gzip-encoded, and its announced length (the
    // identity body's storage is reserved once; over the limit it fails at once).
    void begin(bool gzip, std::optional<std::uint64_t> content_length);
    // One piece of the body as it came off the wire; false once it failed (see failure()).
    bool feed(const char* data, std::size_t size);
    // At the end of the transfer: false when a gzip stream stopped before its end.
    bool finish();

    Failure failure() const { return failure_; }
    // The decoded body (text: valid UTF-8); the reader keeps nothing.
    std::string take() { return std::move(out_); }

private:
    bool emit(const char* data, std::size_t size);
    void append_text(const unsigned char* data, std::size_t size);

    Mode mode_;
    std::size_t limit_;
    std::size_t received_ = 0;  // inflated bytes so far
    Failure failure_ = Failure::None;
    std::string out_;

    struct Inflater;
    std::unique_ptr<Inflater> gzip_;

    // An UTF-8 sequence cut by the end of a piece: its bytes so far, its length, and the range
    // of its next byte.
    unsigned char pending_[4] = {};
    int pending_len_ = 0;
    int pending_need_ = 0;
    unsigned char next_lo_ = 0x80;
    unsigned char next_hi_ = 0xBF;
};

// Overwrites the bytes of a text that held a secret (a password, a login body) before it is
// freed.
void wipe(std::string& secret);

}  // namespace citius::client
