// WKT2 coordinate reference system texts.

#include "crs/wkt2.h"
#include "crs/wkt_fuzz.h"

// Passes the input to the shared WKT round trip, with the WKT2 reader and tree builder as
// callbacks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzWkt(
        data, size, [](const WktNode& tree, CoordinateSystem& system) { return readWkt2System(tree, system); },
        [](const CoordinateSystem& system) { return wkt2Tree(system); });
}
