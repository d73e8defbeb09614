/*
 * Creates, copies and reallocates the image header, whose copies share one sample buffer through a
 * reference-counted handle. The data pointer and the storage handle move together: create points
 * data at new storage, a view leaves storage empty, and copies take both from their source.
 * Assignment and create check the typed flag before they change any field, so a refused type
 * leaves the image as it was. Reads of whole rows or pixels go through the stride, so padded rows
 * work as well as compact ones.
 */
#include "image/any_image.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/variant.h"

any_image::any_image()
    : type(DT_UNDEFINED),
      typed(false),
      elem_size(0),
      width(0),
      height(0),
      channels(0),
      stride(0),
      data(nullptr),
      origin_x(0),
      origin_y(0) {
    // Compared as unsigned, -1 is the largest 64-bit value, so `has` is false for an unset role
    // whatever the channel count.
    for (int64_t& r : roles)
        r = -1;
}

any_image::any_image(uint64_t width, uint64_t height, uint64_t channels, DataType type) : any_image() {
    if (width || height || channels || type)
        create(width, height, channels, type);
}

any_image::any_image(DataType type, void* samples, uint64_t width, uint64_t height, uint64_t channels,
                     uint64_t stride)
    : any_image() {
    const uint64_t size = DataTypeInfo(type).size;
    if (size == 0)
        throw std::runtime_error("Invalid data type");
    // A single row has no successor to overlap, so its stride is not checked. With 10 pixels of 3
    // channels and two or more rows, the stride must be at least 30.
    if (height > 1 && stride < width * channels)
        throw std::runtime_error("Invalid image stride");
    this->type = type;
    this->elem_size = size;
    this->width = width;
    this->height = height;
    this->channels = channels;
    this->stride = stride;
    // Storage stays empty, so copies of this view share the bare pointer and do not prolong the
    // life of the samples.
    this->data = samples;
}

any_image::any_image(const any_image& other)
    : type(other.type),
      typed(false),
      elem_size(other.elem_size),
      width(other.width),
      height(other.height),
      channels(other.channels),
      stride(other.stride),
      data(other.data),
      storage(other.storage),
      origin_x(other.origin_x),
      origin_y(other.origin_y) {
    std::memcpy(roles, other.roles, sizeof(roles));
}

any_image& any_image::operator=(const any_image& other) {
    if (this == &other)
        return *this;
    // A typed destination keeps its type and element size even when the source is undefined.
    // Assigning a default image therefore empties it without unlocking the type.
    if (!typed) {
        type = other.type;
        elem_size = other.elem_size;
    } else if (other.type != DT_UNDEFINED && other.type != type) {
        throw std::bad_cast();
    }
    width = other.width;
    height = other.height;
    channels = other.channels;
    stride = other.stride;
    data = other.data;
    storage = other.storage;
    origin_x = other.origin_x;
    origin_y = other.origin_y;
    std::memcpy(roles, other.roles, sizeof(roles));
    return *this;
}

// An image of undefined type adopts `t`. The element size is set along with it, so a typed image
// knows its sample size before anything is allocated.
void any_image::makeTyped(DataType t) {
    if (type != DT_UNDEFINED && type != t)
        throw std::bad_cast();
    type = t;
    typed = true;
    elem_size = DataTypeInfo(t).size;
}

bool any_image::empty() const {
    return width * height * channels * elem_size == 0;
}

void any_image::create(uint64_t width, uint64_t height, uint64_t channels, DataType type) {
    // On a match the present samples stay, even if they are shared or belong to the caller, and so
    // does a padded stride. Callers cannot take the result for a fresh or compact buffer.
    if (width == this->width && height == this->height && channels == this->channels && type == this->type)
        return;
    const uint64_t size = DataTypeInfo(type).size;
    if (size == 0)
        throw std::runtime_error("Invalid data type");
    if (typed && type != this->type)
        throw std::bad_cast();
    // Dividing the maximum step by step reaches 0 exactly when the product would exceed 64 bits,
    // without ever computing that product. For one-byte samples with one channel and 2^32 by 2^32
    // pixels, q goes to 2^32 - 1 and then to 0, which throws. Zero factors are skipped to avoid a
    // division by zero; such a request gets a buffer of 0 bytes.
    uint64_t q = UINT64_MAX / size;
    for (uint64_t factor : {channels, width, height})
        if (factor)
            q /= factor;
    if (q == 0)
        throw std::bad_alloc();
    // Allocating comes before the header fields are written, so an exception here leaves the old
    // sizes and data pointer in place.
    storage = shared_buffer(width * height * channels * size);
    this->width = width;
    this->height = height;
    this->channels = channels;
    this->stride = width * channels;
    this->type = type;
    this->elem_size = size;
    this->data = storage.data();
}

any_image any_image::clone() const {
    if (empty())
        return any_image();
    any_image copy(width, height, channels, type);
    // Covers the samples of a row without its padding, since source and copy may differ in stride.
    // A row of 100 pixels with 3 float channels is 1200 bytes.
    const uint64_t rowBytes = width * channels * elem_size;
    for (uint64_t y = 0; y < height; ++y)
        std::memcpy(copy.rowAddress(y), rowAddress(y), rowBytes);
    // Creating the copy sets neither origin nor roles, so they are carried over by hand.
    copy.origin_x = origin_x;
    copy.origin_y = origin_y;
    std::memcpy(copy.roles, roles, sizeof(roles));
    return copy;
}

namespace {

template <class T> Variant pixelVariant(const void* address, uint64_t count) {
    return Variant(static_cast<const T*>(address), count);
}

}  // namespace

Variant any_image::pixelValue(uint64_t x, uint64_t y) const {
    if (x >= width || y >= height || !data)
        return Variant();
    // The offset within the row is in bytes: pixel 2 of a 3-channel uint16 image starts 2 * 3 * 2
    // = 12 bytes in.
    const void* address = static_cast<const uint8_t*>(rowAddress(y)) + x * channels * elem_size;
    switch (type) {
    case DT_INT8: return pixelVariant<int8_t>(address, channels);
    case DT_UINT8: return pixelVariant<uint8_t>(address, channels);
    case DT_INT16: return pixelVariant<int16_t>(address, channels);
    case DT_UINT16: return pixelVariant<uint16_t>(address, channels);
    case DT_FLOAT16: return pixelVariant<half>(address, channels);
    case DT_INT32: return pixelVariant<int32_t>(address, channels);
    case DT_UINT32: return pixelVariant<uint32_t>(address, channels);
    case DT_FLOAT32: return pixelVariant<float>(address, channels);
    case DT_INT64: return pixelVariant<int64_t>(address, channels);
    case DT_UINT64: return pixelVariant<uint64_t>(address, channels);
    case DT_FLOAT64: return pixelVariant<double>(address, channels);
    default: return Variant();
    }
}

ChannelLayout any_image::layout() const {
    ChannelLayout result;
    result.count = channels;
    std::memcpy(result.roles, roles, sizeof(roles));
    return result;
}

void any_image::setLayout(const ChannelLayout& layout) {
    if (layout.count != channels)
        throw std::runtime_error("Unexpected channel count");
    // The unsigned comparison catches negative roles together with those that are too high: with 3
    // channels, role 2 stays while 3 and -1 both end as -1.
    for (int i = 0; i < kChannelRoleCount; ++i)
        roles[i] = uint64_t(layout.roles[i]) < channels ? layout.roles[i] : -1;
}
