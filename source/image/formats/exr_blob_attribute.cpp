/*
 * Lets OpenEXR carry a byte vector as a header attribute: writing puts out a little-endian count
 * and then the bytes, and reading checks that count before sizing the vector. Registration has to
 * come before a file is read, or OpenEXR does not know the type name and keeps the attribute
 * opaque.
 */
#include "image/formats/exr_blob_attribute.h"

#include <cstdint>
#include <iostream>
#include <mutex>

#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfIO.h>

template <> const char* Imf::TypedAttribute<ExrBlob>::staticTypeName() { return "blob"; }

template <> void Imf::TypedAttribute<ExrBlob>::writeValueTo(Imf::OStream& os, int) const {
    const uint32_t count = uint32_t(_value.size());
    const char bytes[4] = {char(count & 0xFF), char(count >> 8 & 0xFF), char(count >> 16 & 0xFF), char(count >> 24)};
    os.write(bytes, 4);
    if (count > 0)
        os.write(reinterpret_cast<const char*>(_value.data()), int(count));
}

template <> void Imf::TypedAttribute<ExrBlob>::readValueFrom(Imf::IStream& is, int size, int) {
    char bytes[4];
    if (size < 4)
        throw IEX_NAMESPACE::InputExc("Invalid blob attribute size.");
    is.read(bytes, 4);
    // Each byte passes through uint8_t first, because a signed char of 0x80 or more would
    // sign-extend into the higher bits. Bytes 2C 01 00 00 give 300.
    const uint32_t count = uint32_t(uint8_t(bytes[0])) | uint32_t(uint8_t(bytes[1])) << 8 |
                           uint32_t(uint8_t(bytes[2])) << 16 | uint32_t(uint8_t(bytes[3])) << 24;
    // The count must fit in the attribute: a larger one would read beyond it and size a buffer from it.
    if (uint64_t(count) + 4 > uint64_t(size))
        throw IEX_NAMESPACE::InputExc("Blob attribute count exceeds the attribute size.");
    _value.resize(count);
    if (count > 0)
        is.read(reinterpret_cast<char*>(_value.data()), int(count));
}

template <> void Imf::TypedAttribute<ExrBlob>::copyValueFrom(const Imf::Attribute& other) {
    const auto* typed = dynamic_cast<const Imf::TypedAttribute<ExrBlob>*>(&other);
    if (!typed)
        throw IEX_NAMESPACE::TypeExc("Unexpected attribute type.");
    if (typed != this)
        _value = typed->_value;
}

void registerBlobAttribute() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An exception leaving the lambda would make call_once run it again on the next call;
        // caught here, the first attempt is final.
        try {
            ExrBlobAttribute::registerAttributeType();
        } catch (...) {
            // Registered already by someone else: the type is known either way.
        }
    });
}

void printExrError(const char* message) {
    std::cerr << "openexr error: " << message << std::endl;
}
