/*
 * Converts between Variant items and plain byte strings, giving an empty string for values that
 * are not text or bytes.
 */
#include "image/formats/image_tags.h"

#include <cstring>

std::string tagBytes(const Variant& value) {
    const char* p = static_cast<const char*>(value.data());
    if (!p)
        return std::string();
    switch (value.type()) {
    case Variant::String: {
        // A text keeps its terminator in its storage; the bytes are the characters before it.
        uint64_t size = value.byteSize();
        // Only one trailing zero is dropped, and the size test keeps an empty value from reading
        // p[-1].
        if (size > 0 && p[size - 1] == '\0')
            --size;
        return std::string(p, size);
    }
    case Variant::UInt8Array:
    case Variant::Int8Array:
    case Variant::CharArray:
    case Variant::UInt8:
    case Variant::Int8:
    case Variant::Char:
        return std::string(p, value.byteSize());
    default:
        return std::string();
    }
}

Variant bytesTag(const void* data, size_t size) {
    return Variant(static_cast<const unsigned char*>(data), size);
}

// Passing the size keeps zero bytes inside the string.
Variant bytesTag(const std::string& bytes) {
    return bytesTag(bytes.data(), bytes.size());
}
