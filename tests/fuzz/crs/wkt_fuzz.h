#pragma once

// WKT texts: the tree parser, its text form parsed again, and the system reader of one WKT dialect; a system
// that reads is written as that dialect's tree and read back.

#include "crs/coordinate_system.h"
#include "crs/wkt_node.h"
#include "fuzz_support.h"

namespace fuzz {

template <class Read, class Write>
int fuzzWkt(const uint8_t* data, size_t size, Read read, Write write) {
    silenceStreams();
    try {
        const WktNode tree = parseWkt(text(data, size));
        (void)parseWkt(toWktText(tree));
        CoordinateSystem system;
        if (read(tree, system)) {
            CoordinateSystem again;
            (void)read(write(system), again);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace fuzz
