// Numbers, vectors and lists in the text forms of document files, and text Variants converted to every
// scalar kind.

#include <vector>

#include "core/text_forms.h"
#include "core/variant.h"
#include "fuzz_support.h"

// Runs one input text through the fixed-size number parsers, the list parsers and the Variant
// conversions, ignoring the results. The parsers are called outside any try block, so an exception
// from them ends the run as a failure, while the Variant conversions may throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    const std::string text = fuzz::text(data, size);
    // The 16 passed to each parser below must not exceed these array sizes.
    double doubles[16];
    float floats[16];
    int32_t ints[16];
    uint32_t uints[16];
    parseDoubles(text, doubles, 16);
    parseFloats(text, floats, 16);
    parseInts(text, ints, 16);
    parseUInts(text, uints, 16);
    std::vector<int32_t> intList;
    std::vector<uint32_t> uintList;
    std::vector<float> floatList;
    std::vector<double> doubleList;
    parseIntList(text, intList);
    parseUIntList(text, uintList);
    parseFloatList(text, floatList);
    parseDoubleList(text, doubleList);
    double xyz[3];
    parseCompactVector3(text, xyz);
    DataType type;
    parseDataTypeName(text, type);

    const Variant value(text);
    for (Variant::Type kind : {Variant::Bool, Variant::Char, Variant::Int8, Variant::UInt8, Variant::Int16,
                               Variant::UInt16, Variant::Int32, Variant::UInt32, Variant::Int64, Variant::UInt64,
                               Variant::Float, Variant::Double}) {
        // Caught per kind, so that one refused conversion does not keep the remaining kinds from
        // being tried.
        try {
            (void)Variant::convert(value, kind).toString();
        } catch (const std::exception&) {
        }
    }
    // One block for all four: the first that throws skips the rest.
    try {
        (void)value.toDouble();
        (void)value.toInt64();
        (void)value.toUInt64();
        (void)value.toStringList();
    } catch (const std::exception&) {
    }
    return 0;
}
