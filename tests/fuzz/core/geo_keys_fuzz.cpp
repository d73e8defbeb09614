// GeoTIFF keys from their three arrays (as TIFF tags and LAS records carry them): the input is cut into a
// directory of 16-bit words, doubles and an ASCII text; decoded keys are encoded and decoded again.

#include <cstring>
#include <map>

#include "core/geo_keys.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    fuzz::ByteTaker take(data, size);
    const size_t words = size_t(take.take(2));
    const size_t doubles = size_t(take.take(1));
    GeoKeyArrays arrays;
    for (size_t i = 0; i < words && take.restSize() >= 2; ++i)
        arrays.directory.push_back(uint16_t(take.take(2)));
    for (size_t i = 0; i < doubles && take.restSize() >= 8; ++i) {
        const uint64_t bits = take.take(8);
        double value;
        std::memcpy(&value, &bits, 8);
        arrays.doubleParams.push_back(value);
    }
    arrays.asciiParams.assign(reinterpret_cast<const char*>(take.rest()), take.restSize());
    try {
        GeoKeys keys;
        if (decodeGeoKeys(keys, arrays)) {
            GeoKeyArrays encoded;
            if (encodeGeoKeys(keys, encoded)) {
                GeoKeys again;
                decodeGeoKeys(again, encoded);
            }
            std::map<int, Variant> tags;
            writeGeoKeysToTags(keys, tags);
            GeoKeys fromTags;
            readGeoKeysFromTags(fromTags, tags);
        }
    } catch (const std::exception&) {
    }
    std::map<std::string, std::string> pairs;
    parseCitation(arrays.asciiParams, pairs);
    return 0;
}
