#pragma once

// Converts rows of pixels between two channel layouts and two element types. The channel map decides which
// source channel feeds each destination channel; the value rule of the (source, destination) type pair
// decides how a sample of one type becomes a sample of the other.

#include <cstdint>
#include <vector>

#include "core/data_type.h"
#include "image/channel_layout.h"

class PixelConverter {
public:
    // Channel map entries besides source channel indices.
    static constexpr int64_t kZero = -1;    // writes 0
    static constexpr int64_t kOpaque = -2;  // writes the destination type's opaque value
    static constexpr int64_t kLuma = -3;    // writes the luma of the source's R, G and B

    // The destination layout's A and I overrides act when they lie below the source's channel count.
    PixelConverter(const ChannelLayout& source, const ChannelLayout& destination);

    // Converts `width` pixels: source pixels are source-count consecutive S elements, destination pixels
    // destination-count T elements. Instantiated for every pair of the eleven element types.
    //
    // With `scale` integers move between types by the difference of their value bits (rounded when
    // narrowing), integers become floats divided by the source maximum, and floats become integers
    // multiplied by the destination maximum, rounded and clamped. Without it values keep their number,
    // clamped to the destination range (floats rounded half up). Floats convert to floats plainly.
    template <class S, class T> void convertRow(const S* source, T* destination, uint64_t width, bool scale) const;

    // The same, for element types known at run time. Throws "Unsupported data type: " for a type without
    // elements.
    void convertRow(DataType sourceType, const void* source, DataType destinationType, void* destination,
                    uint64_t width, bool scale) const;

    // Same channel count, and every destination channel copies the source channel of the same index.
    bool isIdentity() const { return identity_; }
    const std::vector<int64_t>& channelMap() const { return map_; }
    const ChannelLayout& sourceLayout() const { return source_; }
    const ChannelLayout& destinationLayout() const { return destination_; }

private:
    ChannelLayout source_;
    ChannelLayout destination_;
    std::vector<int64_t> map_;
    uint64_t sourceCount_;
    uint64_t destinationCount_;
    // Source channels of the luma.
    int64_t lumaR_;
    int64_t lumaG_;
    int64_t lumaB_;
    bool identity_;
    // Three source channels reversed into four destination channels with an opaque alpha.
    bool reverseWithAlpha_;
};
