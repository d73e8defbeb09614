#pragma once

// One colour per element of a larger collection (points, tie point tracks, mesh vertices), of any sample
// type and channel count, with channel roles as images have them. Bulk conversions go through the image
// conversion: the array presents itself as a one-row image.
//
// Element and channel indices are not checked against the array's size; callers keep them in range.

#include <cstdint>
#include <vector>

#include "core/data_type.h"
#include "core/variant.h"
#include "geom/vector.h"
#include "image/any_image.h"
#include "image/channel_layout.h"

class ColorArray {
public:
    // uint8, three channels with roles R, G, B, no elements.
    ColorArray();

    uint64_t elementSize() const;      // bytes per sample, 0 for undefined
    uint64_t elementByteSize() const;  // bytes per element
    uint64_t count() const;            // number of elements
    bool empty() const { return bytes.empty(); }

    uint8_t* at(uint64_t i) { return bytes.data() + i * elementByteSize(); }
    const uint8_t* at(uint64_t i) const { return bytes.data() + i * elementByteSize(); }
    // Copies one element's bytes; std::runtime_error "Null color data" for a null pointer.
    void set(uint64_t i, const void* element);

    // The element's samples as an array Variant of the type's kind; an invalid Variant when elements
    // have no bytes.
    Variant element(uint64_t i) const;
    // Stores a Variant converted to the array kind of the type: "Invalid color type" when it cannot be
    // converted, "Invalid channel count" when its count differs from the channel count.
    void setElement(uint64_t i, const Variant& value);

    // Appends raw elements of this array's layout; "Null color data" for a null pointer.
    void append(const void* elements, uint64_t n);
    // Appends elements [first, first + n) of another array, converted when its type or channel count
    // differs (arrays that differ only in roles are appended byte for byte). An empty array first takes
    // the source's header. Throws empty_image when the range holds no samples.
    void append(const ColorArray& source, uint64_t first, uint64_t n);
    void append(const ColorArray& source);
    // Appends, in order, the source elements whose mask byte is non-zero (one byte per source element).
    void appendMasked(const ColorArray& source, const uint8_t* mask);
    // Keeps, in order, the elements whose mask byte is non-zero (keepNonzero) or zero (otherwise).
    void filter(const uint8_t* mask, bool keepNonzero);

    // Sets type, channels and roles, then resizes to n elements: existing bytes stay as they are (no
    // conversion), added bytes are zero.
    void create(uint64_t n, const ChannelLayout& layout, DataType type);
    ChannelLayout layout() const;
    // "Unexpected channel count" when the layout's count differs from the channel count.
    void setLayout(const ChannelLayout& layout);
    // Copies type, channels and roles, not the elements.
    void assignHeader(const ColorArray& source);
    void swap(ColorArray& other) noexcept;

    // A one-row image view of elements [first, first + n) that points into the array (valid until its size
    // changes) and keeps nothing alive; its stride spans the whole array. The default image for an array
    // without elements.
    any_image toImage(uint64_t first, uint64_t n) const;
    any_image toImage() const;
    // Takes type, channels, roles and the first row of an image; an image without samples empties the
    // array and keeps its header.
    void fromImage(const any_image& image);

    static ColorArray fromRgb8(const std::vector<vector3<unsigned char>>& colours);
    // The whole array converted to 8-bit RGB.
    std::vector<vector3<unsigned char>> toRgb8() const;

    // The element's colour as red | green << 8 | blue << 16; 0 when the array lacks the R, G or B role.
    uint32_t rgb8(uint64_t i) const;
    // Stores 8-bit red, green and blue at the R, G and B channels; nothing when a role is absent.
    void setRgb8(uint64_t i, const uint8_t rgb[3]);

    // The raw sample as a double, without scaling.
    double channelValue(uint64_t i, uint64_t channel) const;
    // Stores a raw value: integers truncated toward zero and wrapped into the type's width (values beyond
    // the 64-bit range saturate first), floating types rounded to nearest.
    void setChannelValue(uint64_t i, uint64_t channel, double value);

    std::vector<uint8_t> bytes;
    DataType type;
    uint64_t channels;
    // Channel index of each role in ChannelRole order; -1 for none, never at or beyond `channels`.
    int64_t roles[kChannelRoleCount];

private:
    bool hasRgb() const;
    void takeRoles(const ChannelLayout& layout);
};
