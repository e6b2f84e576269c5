/*
 * Reads a ZIP archive's central directory through a descriptor without loading the whole file.
 * read_directory stats the file and reads at most the last 22 + 65,535 bytes to find the end
 * record. It checks the directory's offset and size against the file and the limits, then walks
 * the 46-byte headers to collect the names. Afterwards it reads the first local header on its own
 * to capture a stored "mimetype". Fields are little-endian and decoded by u16 and u32. All reads
 * use pread, which leaves the descriptor's file offset unmoved.
 */
#include "shell/plugins/zip_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace shell::plugins::zip {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kMaxComment = 0xffff;

std::uint16_t u16(const std::string& b, std::size_t at) {
    // The field is little-endian: the bytes 0x50 0x4b decode to 0x4b50.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }

// Exactly `n` bytes at `offset`, or fewer when the file ends first.
Expected<std::string> read_at(int fd, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // pread may return fewer bytes than asked. The loop continues from where it stopped and
        // retries after EINTR.
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error{std::strerror(errno)};
        // At end of file the result is shorter than n, and callers compare sizes to tell.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// The first entry, when it is the uncompressed "mimetype" of an OpenDocument.
Expected<std::optional<std::string>> first_mimetype(int fd) {
    auto head = read_at(fd, 0, kLocalHeaderBytes + 8);
    if (!head) return Error{head.error()};
    const std::string& h = *head;
    // A file that is too short, or that does not start with a local header, has no mimetype. That
    // is not an error.
    if (h.size() < kLocalHeaderBytes + 8 || u32(h, 0) != kLocalHeader) return std::optional<std::string>{};
    const std::uint16_t flags = u16(h, 6), method = u16(h, 8);
    // Offsets 18 and 22 hold the compressed and uncompressed sizes. Offsets 26 and 28 hold the
    // name and extra-field lengths.
    const std::uint32_t packed = u32(h, 18), size = u32(h, 22);
    const std::uint16_t name_len = u16(h, 26), extra_len = u16(h, 28);
    // Stored, its sizes in the header (no data descriptor), named "mimetype".
    if (method != 0 || (flags & 0x0008) != 0 || packed != size || size > kMaxMimetypeBytes || name_len != 8 ||
        h.compare(kLocalHeaderBytes, 8, "mimetype") != 0)
        return std::optional<std::string>{};
    // The data follows the 30-byte header, the name and the extra field. With no extra field it
    // starts at 38.
    auto value = read_at(fd, kLocalHeaderBytes + name_len + extra_len, size);
    if (!value) return Error{value.error()};
    // A file that ends inside the value gives no mimetype.
    if (value->size() != size) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*value));
}

}  // namespace

Expected<Directory> read_directory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error{std::strerror(errno)};
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < kEndRecordBytes) return Error{"it is too short for a ZIP archive"};

    // The end record: the last signature whose comment reaches exactly to the end of the file.
    const std::uint64_t tail_at = file_size - std::min<std::uint64_t>(file_size, kEndRecordBytes + kMaxComment);
    auto tail = read_at(fd, tail_at, static_cast<std::size_t>(file_size - tail_at));
    if (!tail) return Error{tail.error()};
    const std::string& t = *tail;
    std::size_t end = std::string::npos;
    // The scan runs backwards from the last offset where a 22-byte record fits. The first match
    // whose comment length (offset 20) ends exactly at the file's end wins, so signature bytes
    // inside a comment are skipped. In a 100-byte file, a record at 78 with an empty comment
    // matches because 78 + 22 + 0 = 100.
    for (std::size_t i = t.size() - kEndRecordBytes + 1; i-- > 0;) {
        if (u32(t, i) == kEndRecord && i + kEndRecordBytes + u16(t, i + 20) == t.size()) {
            end = i;
            break;
        }
    }
    if (end == std::string::npos) return Error{"it has no end of central directory record"};
    // Offset 10 holds the total entry count, 12 the directory's size and 16 its offset in the
    // file.
    const std::uint16_t entries = u16(t, end + 10);
    const std::uint32_t dir_size = u32(t, end + 12), dir_at = u32(t, end + 16);
    // All-ones values mean the real figures are in ZIP64 records, which are not read.
    if (entries == 0xffff || dir_size == 0xffffffff || dir_at == 0xffffffff) return Error{"it is a ZIP64 archive"};
    // tail_at + end is the end record's position in the file, and the directory must end at or
    // before it. The sum is taken in 64 bits, so two 32-bit fields cannot wrap.
    if (std::uint64_t{dir_at} + dir_size > tail_at + end) return Error{"its central directory lies outside the file"};
    if (dir_size > kMaxDirectoryBytes) return Error{"its central directory is larger than 1 MiB"};

    auto dir = read_at(fd, dir_at, dir_size);
    if (!dir) return Error{dir.error()};
    const std::string& d = *dir;
    Directory out;
    std::size_t at = 0;
    // Each header is checked for room and signature before its fields are read.
    for (std::uint16_t i = 0; i < entries; ++i) {
        if (at + kCentralHeaderBytes > d.size() || u32(d, at) != kCentralHeader)
            return Error{"its central directory is cut short"};
        // The name, extra and comment lengths sit at offsets 28, 30 and 32 of a central header.
        const std::size_t name_len = u16(d, at + 28), extra_len = u16(d, at + 30), comment_len = u16(d, at + 32);
        const std::size_t next = at + kCentralHeaderBytes + name_len + extra_len + comment_len;
        if (next > d.size()) return Error{"its central directory is cut short"};
        out.names.push_back(d.substr(at + kCentralHeaderBytes, name_len));
        at = next;
    }
    // The mimetype is read from offset 0, whatever the directory lists.
    auto mimetype = first_mimetype(fd);
    if (!mimetype) return Error{mimetype.error()};
    out.mimetype = std::move(*mimetype);
    return out;
}

}  // namespace shell::plugins::zip
