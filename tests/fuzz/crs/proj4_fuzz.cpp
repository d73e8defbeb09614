// PROJ.4 definition strings; a system that reads is formatted and read again.

#include "crs/coordinate_system.h"
#include "crs/proj4.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    try {
        CoordinateSystem system;
        if (parseProj4(fuzz::text(data, size), system)) {
            CoordinateSystem again;
            (void)parseProj4(formatProj4(system), again);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
