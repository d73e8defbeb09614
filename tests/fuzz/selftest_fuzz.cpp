// Checks the runner, not a parser: crashes on the one input that begins with "CRASH", so that a run of the
// runner over a corpus holding that input must fail and name it.

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 5 && std::memcmp(data, "CRASH", 5) == 0)
        std::abort();
    return 0;
}
