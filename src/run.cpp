#include "run.h"

#include <cstdio>
#include <cstdlib>

void run() {
    // The window and the shell are not built yet.
    std::fputs("orvanta: the application window is not built yet\n", stderr);
    std::exit(101);
}
