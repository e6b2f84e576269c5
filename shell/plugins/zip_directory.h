#pragma once
// What a ZIP archive says of itself, read through an open descriptor: the entry names of its
// central directory, and the text of its first entry when that is an uncompressed "mimetype"
// (how an OpenDocument names its type). Reads are bounded: the end record within the last
// 64 KiB, a directory of at most 1 MiB and 65,535 entries; ZIP64 archives are not read.

#include <optional>
#include <string>
#include <vector>

#include "shell/expected.h"

namespace shell::plugins::zip {

struct Directory {
    std::optional<std::string> mimetype;  // the first entry, "mimetype", stored: its bytes
    std::vector<std::string> names;       // every entry, in the directory's order
};

inline constexpr std::size_t kMaxDirectoryBytes = 1u << 20;
inline constexpr std::size_t kMaxMimetypeBytes = 256;

// The error says why the archive cannot be read ("no end of central directory record", ...).
Expected<Directory> read_directory(int fd);

}  // namespace shell::plugins::zip
