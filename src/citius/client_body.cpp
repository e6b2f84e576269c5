// Reply bodies as they arrive: gzip inflation, the size limit and lossy UTF-8 in one pass.

#include "citius/client_body.h"

#include <zlib.h>

#include <cstring>
#include <string.h>

namespace citius::client {

namespace {

constexpr std::size_t kInflateChunk = 64 * 1024;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

struct BodyReader::Inflater {
    z_stream z{};
    bool ready = false;
    bool fed = false;         // some compressed byte arrived
    bool member_end = false;  // the last member reached its end
    unsigned char out[kInflateChunk];

    Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
};

BodyReader::BodyReader(Mode mode, std::size_t limit) : mode_(mode), limit_(limit) {}
BodyReader::~BodyReader() = default;

void BodyReader::begin(bool gzip, std::optional<std::uint64_t> content_length) {
    if (gzip) {
        gzip_ = std::make_unique<Inflater>();
        if (!gzip_->ready) failure_ = Failure::Decode;
        return;
    }
    if (!content_length) return;
    if (*content_length > limit_) {
        failure_ = Failure::Body;
        return;
    }
    out_.reserve(static_cast<std::size_t>(*content_length));
}

bool BodyReader::feed(const char* data, std::size_t size) {
    if (failure_ != Failure::None) return false;
    if (!gzip_) return emit(data, size);

    Inflater& g = *gzip_;
    if (size > 0) g.fed = true;
    g.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    g.z.avail_in = static_cast<uInt>(size);
    for (;;) {
        if (g.member_end) {
            // Another gzip member may follow the one that ended.
            if (g.z.avail_in == 0) break;
            if (inflateReset(&g.z) != Z_OK) {
                failure_ = Failure::Decode;
                return false;
            }
            g.member_end = false;
        }
        g.z.next_out = g.out;
        g.z.avail_out = sizeof g.out;
        const int rc = inflate(&g.z, Z_NO_FLUSH);
        const std::size_t produced = sizeof g.out - g.z.avail_out;
        if (produced > 0 && !emit(reinterpret_cast<const char*>(g.out), produced)) return false;
        if (rc == Z_STREAM_END) {
            g.member_end = true;
        } else if (rc == Z_OK) {
            if (g.z.avail_out != 0 && g.z.avail_in == 0) break;
        } else if (rc == Z_BUF_ERROR && g.z.avail_in == 0) {
            break;  // all input taken, nothing more to give yet
        } else {
            failure_ = Failure::Decode;
            return false;
        }
    }
    return true;
}

bool BodyReader::finish() {
    if (failure_ != Failure::None) return false;
    // An empty body is empty whatever its encoding (a 204, or a reply with no content at all);
    // a gzip stream that started must reach its end.
    if (gzip_ && gzip_->fed && !gzip_->member_end) {
        failure_ = Failure::Decode;
        return false;
    }
    if (pending_len_ > 0) {
        out_ += kReplacement;
        pending_len_ = 0;
    }
    return true;
}

bool BodyReader::emit(const char* data, std::size_t size) {
    if (size > limit_ - received_) {
        failure_ = Failure::Body;
        return false;
    }
    received_ += size;
    if (mode_ == Mode::Bytes) {
        out_.append(data, size);
    } else {
        append_text(reinterpret_cast<const unsigned char*>(data), size);
    }
    return true;
}

// The WHATWG UTF-8 decoder, streaming: each maximal invalid subsequence becomes U+FFFD (as
// html::decode_utf8_lossy does for a whole text), and valid runs are copied unchanged.
void BodyReader::append_text(const unsigned char* d, std::size_t n) {
    std::size_t i = 0;
    // Finish a sequence that the previous piece cut.
    while (pending_len_ > 0 && pending_len_ < 4 && i < n) {
        const unsigned char b = d[i];
        if (b < next_lo_ || b > next_hi_) {
            out_ += kReplacement;
            pending_len_ = 0;
            break;  // b starts afresh below
        }
        pending_[pending_len_++] = b;
        ++i;
        next_lo_ = 0x80;
        next_hi_ = 0xBF;
        if (pending_len_ == pending_need_ + 1) {
            out_.append(reinterpret_cast<const char*>(pending_), static_cast<std::size_t>(pending_len_));
            pending_len_ = 0;
        }
    }
    std::size_t start = i;
    const auto flush = [&](std::size_t end) {
        out_.append(reinterpret_cast<const char*>(d + start), end - start);
    };
    while (i < n) {
        // ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, d + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char b0 = d[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            flush(i);
            out_ += kReplacement;
            start = ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        bool bad = false;
        while (got < need) {
            if (j >= n) {
                // Cut by the end of this piece: keep it for the next one.
                flush(i);
                pending_len_ = static_cast<int>(n - i);
                std::memcpy(pending_, d + i, n - i);
                pending_need_ = need;
                next_lo_ = lo;
                next_hi_ = hi;
                return;
            }
            if (d[j] < lo || d[j] > hi) {
                bad = true;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (bad) {
            flush(i);
            out_ += kReplacement;
            i = j;  // the offending byte starts afresh
            start = i;
            continue;
        }
        i = j;
    }
    flush(n);
}

void wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace citius::client
