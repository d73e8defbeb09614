// WKT1 coordinate system texts (as .prj files and GeoTIFF citations carry them).

#include "crs/wkt1.h"
#include "crs/wkt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzWkt(
        data, size, [](const WktNode& tree, CoordinateSystem& system) { return readWkt1System(tree, system); },
        [](const CoordinateSystem& system) { return wkt1Tree(system, false); });
}
