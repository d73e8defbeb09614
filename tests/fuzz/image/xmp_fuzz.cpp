// XMP packets flattened into properties.

#include <vector>

#include "fuzz_support.h"
#include "image/metadata/xmp_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    try {
        std::vector<XmpProperty> properties;
        // The input is passed as a string of exactly the given length, so embedded zero bytes
        // reach the parser too.
        flattenXmpProperties(fuzz::text(data, size), properties);
    } catch (const std::exception&) {
    }
    return 0;
}
