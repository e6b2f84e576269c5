// libFuzzer target: Document::parse_fragment against gumbo's own fragment mode (run in a child
// process). A difference between the two serialised trees, where gumbo's mode survives, is a
// crash here.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fragment_reference.h"

// Run again as the child (see fragment_reference.h), this executable serves instead of fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv(orv_fuzz::kWorkerVariable)) {
        orv_fuzz::GumboFragmentChild::serve(STDIN_FILENO, STDOUT_FILENO);
        _exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orv_fuzz::GumboFragmentChild gumbo("/proc/self/exe");
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string ours = orv_fuzz::serialised(citius::html::Document::parse_fragment(input));
    const auto theirs = gumbo.parse(input);
    if (theirs && *theirs != ours) {
        std::fprintf(stderr, "parse_fragment differs from gumbo's fragment mode\n  ours:  %s\n  gumbo: %s\n",
                     ours.c_str(), theirs->c_str());
        std::abort();
    }
    return 0;
}
