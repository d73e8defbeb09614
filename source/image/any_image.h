#pragma once

// The image value of the system: a header describing a grid of interleaved multi-channel samples of one
// element type, plus a reference-counted handle to the memory that holds them. Images are passed by value:
// a copy shares the samples, and only `clone` and `create` make new sample memory.

#include <cstdint>
#include <typeinfo>

#include "core/data_type.h"
#include "core/shared_buffer.h"
#include "image/channel_layout.h"

class Variant;

class any_image {
public:
    // Type undefined, untyped, all sizes 0, no storage, origin 0, every role -1.
    any_image();
    // The default image, then `create` when any of the four values is non-zero.
    any_image(uint64_t width, uint64_t height, uint64_t channels, DataType type);
    // A view of samples that the caller owns and keeps alive: no storage of its own, rows `stride`
    // elements apart. Throws std::runtime_error "Invalid data type" for a type without size and
    // "Invalid image stride" when a row would overlap the next.
    any_image(DataType type, void* data, uint64_t width, uint64_t height, uint64_t channels, uint64_t stride);
    // Shares the samples; the copy is never typed.
    any_image(const any_image& other);
    // Shares the source's samples and header. A typed destination keeps its type: a source of another
    // defined type throws std::bad_cast and leaves the destination unchanged.
    any_image& operator=(const any_image& other);
    ~any_image() = default;

    // True when width x height x channels x element size is 0.
    bool empty() const;

    // (Re)allocates uninitialised samples with stride width x channels. Nothing happens when all four values
    // already match. Throws "Invalid data type" for a type without size, std::bad_cast when a typed image
    // would change type, std::bad_alloc when the byte count overflows. Roles and origin stay.
    void create(uint64_t width, uint64_t height, uint64_t channels, DataType type);
    // A deep copy with compact rows, roles and origin; the default image when this one is empty.
    any_image clone() const;

    // The samples of pixel (x, y) as an array Variant of the image's element kind; an invalid Variant for
    // an image without element type or a pixel outside the image.
    Variant pixelValue(uint64_t x, uint64_t y) const;

    // Count = channels, the image's roles, no overrides.
    ChannelLayout layout() const;
    // Takes the layout's roles (those not below the channel count become -1). Throws std::runtime_error
    // "Unexpected channel count" when the layout's count differs from the channel count.
    void setLayout(const ChannelLayout& layout);

    // This image converted to `type` with the layout's channels and roles. Shares the samples when type and
    // layout already match; the default image for an empty source. With `scale` values are carried between
    // the nominal ranges of the types, otherwise they keep their number and are clamped.
    any_image convertTo(const ChannelLayout& layout, DataType type, bool scale = true) const;
    // Converts this image into `destination`, which keeps its type, channel count and roles and takes this
    // image's size (re-created when that differs), always with range scaling.
    void copyTo(any_image& destination) const;

    // Bilinear samples of channel c at (x, y), pixel centres at whole numbers, edges repeated outside the
    // image (bilinearCorners). The image must be packed; the stride is not consulted. An image without
    // element type throws "Unsupported data type: ".
    float sampleBilinear(float x, float y, uint64_t c) const;
    // The single-precision value plus 0.5, truncated toward zero.
    int32_t sampleBilinearRounded(float x, float y, uint64_t c) const;
    // Single-precision weights, double-precision sums.
    double sampleBilinearDouble(float x, float y, uint64_t c) const;
    // Scaled to the unit range of integer types; floating-point values unchanged.
    float sampleBilinearNormalized(float x, float y, uint64_t c) const;
    double sampleBilinearNormalizedDouble(float x, float y, uint64_t c) const;
    // The blending step alone, for corners and fractions from bilinearCorners.
    float blendCorners(const uint64_t corners[4], float fx, float fy, uint64_t c) const;
    double blendCornersDouble(const uint64_t corners[4], float fx, float fy, uint64_t c) const;
    float blendCornersNormalized(const uint64_t corners[4], float fx, float fy, uint64_t c) const;
    double blendCornersNormalizedDouble(const uint64_t corners[4], float fx, float fy, uint64_t c) const;

    int64_t& role(ChannelRole r) { return roles[int(r)]; }
    int64_t role(ChannelRole r) const { return roles[int(r)]; }
    bool has(ChannelRole r) const { return uint64_t(roles[int(r)]) < channels; }

    // Start of row y.
    void* rowAddress(uint64_t y) const { return static_cast<uint8_t*>(data) + y * stride * elem_size; }

    DataType type;
    // Set in a typed_image: while set, the element type cannot change.
    bool typed;
    uint64_t elem_size;
    uint64_t width;
    uint64_t height;
    uint64_t channels;
    // Elements (not bytes) between the first samples of two consecutive rows.
    uint64_t stride;
    void* data;
    // Owns the sample memory; empty for a view of caller-owned samples.
    shared_buffer storage;
    // Column and row of the first pixel in the grid of the raster or pyramid level this image is a tile of.
    int64_t origin_x;
    int64_t origin_y;
    // Channel index of each role in ChannelRole order, -1 for none.
    int64_t roles[kChannelRoleCount];

protected:
    // Makes this header a typed one of element type `t`; a defined source type other than `t` throws
    // std::bad_cast.
    void makeTyped(DataType t);
};

// The element indices of the four pixels around (x, y) in a packed width x height x channels buffer, in the
// order (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1), columns and rows clamped to the image, and
// the fractions of the position past (x0, y0), which the clamping does not change.
void bilinearCorners(uint64_t width, uint64_t height, uint64_t channels, float x, float y, float& fx, float& fy,
                     uint64_t corners[4]);

// An image whose element type T is fixed at compile time. Views share the samples of the image they are
// made from.
template <class T> class typed_image : public any_image {
public:
    typed_image() { makeTyped(data_type_of_v<T>); }
    // Always allocates (a zero-size request gives empty storage).
    typed_image(uint64_t width, uint64_t height, uint64_t channels) {
        makeTyped(data_type_of_v<T>);
        create(width, height, channels, data_type_of_v<T>);
    }
    // A typed view; throws std::bad_cast unless the source's type is undefined or T.
    typed_image(const any_image& source) : any_image(source) { makeTyped(data_type_of_v<T>); }
    typed_image(const typed_image& source) : any_image(source) { makeTyped(data_type_of_v<T>); }
    // A typed view of caller-owned samples.
    typed_image(T* samples, uint64_t width, uint64_t height, uint64_t channels, uint64_t stride)
        : any_image(data_type_of_v<T>, samples, width, height, channels, stride) {
        makeTyped(data_type_of_v<T>);
    }

    typed_image& operator=(const any_image& source) {
        any_image::operator=(source);
        return *this;
    }
    typed_image& operator=(const typed_image& source) {
        any_image::operator=(source);
        return *this;
    }

    T* row(uint64_t y) const { return static_cast<T*>(data) + y * stride; }
    T& at(uint64_t x, uint64_t y, uint64_t c) const { return row(y)[x * channels + c]; }
};
