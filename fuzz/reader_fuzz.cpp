// libFuzzer target for one reader of fuzz/readers.h, chosen at build time by ORV_FUZZ_READER
// (fuzz/fuzz.cmake builds one executable per reader).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)orv_fuzz::ORV_FUZZ_READER(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
