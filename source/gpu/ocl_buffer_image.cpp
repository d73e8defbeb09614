#include "gpu/ocl_buffer_image.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "gpu/buffer_cache.h"
#include "gpu/ocl_image_ops.h"
#include "image/any_image.h"
#include "image/channel_layout.h"

namespace gpu {
namespace {

uint64_t elementSize(DataType type) {
    const uint64_t size = DataTypeInfo(type).size;
    if (size == 0) throw std::runtime_error("Invalid data type");
    return size;
}

// Fails with std::bad_alloc when element size x channels x width x height does not fit 64 bits.
void checkOverflow(uint64_t element, uint64_t channels, uint64_t width, uint64_t height) {
    uint64_t q = std::numeric_limits<uint64_t>::max() / element;
    for (uint64_t d : {channels, width, height})
        if (d) q /= d;
    if (q == 0) throw std::bad_alloc();
}

void copyRoles(std::array<int64_t, 7>& to, const int64_t* from, uint64_t channels) {
    for (size_t r = 0; r < to.size(); ++r) to[r] = from[r] >= 0 && uint64_t(from[r]) < channels ? from[r] : -1;
}

bool present(int64_t role, uint64_t channels) { return role >= 0 && uint64_t(role) < channels; }

template <class F>
void byType(DataType type, F&& f) {
    switch (type) {
        case DT_INT8: f(int8_t{}); break;
        case DT_UINT8: f(uint8_t{}); break;
        case DT_INT16: f(int16_t{}); break;
        case DT_UINT16: f(uint16_t{}); break;
        case DT_INT32: f(int32_t{}); break;
        case DT_UINT32: f(uint32_t{}); break;
        case DT_FLOAT32: f(float{}); break;
        default: throwUnsupportedDataType(type);
    }
}

}  // namespace

buffer_image buffer_image::create(BufferCache& store, const std::string& name, uint64_t width, uint64_t height,
                                  uint64_t channels, DataType type) {
    const uint64_t element = elementSize(type);
    checkOverflow(element, channels, width, height);
    buffer_image image;
    image.buffer = getCachedBuffer(store, name, height * element * width * channels);
    image.type = type;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pitch = width * channels * element;
    return image;
}

void buffer_image::upload(const any_image& source) {
    const bool same = source.width == width && source.height == height && source.channels == channels &&
                      source.type == type;
    const uint64_t element = elementSize(source.type);
    if (!same) {
        checkOverflow(element, source.channels, source.width, source.height);
        shared_device_buffer fresh(source.width * source.channels * element * source.height);
        buffer = fresh;
        width = source.width;
        height = source.height;
        channels = source.channels;
        pitch = width * channels * element;
        type = source.type;
    }
    buffer.write2D(element * (pitch / element), source.data, element * source.stride, width * channels * element,
                   height);
    copyRoles(roles, source.roles, channels);
    aux0 = uint64_t(source.origin_x);
    aux1 = uint64_t(source.origin_y);
}

any_image buffer_image::download() const {
    any_image result;
    if (width == 0 && height == 0 && channels == 0 && type == DT_UNDEFINED) return result;
    const uint64_t element = elementSize(type);
    checkOverflow(element, channels, width, height);
    result.create(width, height, channels, type);
    buffer.read2D(element * (pitch / element), result.data, element * result.stride, width * channels * element,
                  height);
    for (size_t r = 0; r < roles.size(); ++r)
        result.roles[r] = present(roles[r], channels) ? roles[r] : -1;
    result.origin_x = int64_t(aux0);
    result.origin_y = int64_t(aux1);
    return result;
}

void buffer_image::convertTo(buffer_image& destination, const ChannelLayout& layout, DataType target) const {
    if (layout.count != 1 || target != DT_FLOAT32) throw std::runtime_error("Unsupported conversion");
    if (destination.width != width || destination.height != height || destination.channels != 1 ||
        destination.type != DT_FLOAT32) {
        checkOverflow(4, 1, width, height);
        shared_device_buffer fresh(height * width * 4);
        destination.buffer = fresh;
        destination.width = width;
        destination.height = height;
        destination.channels = 1;
        destination.pitch = width * 4;
        destination.type = DT_FLOAT32;
    }
    const int64_t red = roles[int(ChannelRole::R)], green = roles[int(ChannelRole::G)],
                  blue = roles[int(ChannelRole::B)], intensity = roles[int(ChannelRole::I)];
    const bool weighted = present(red, channels) && present(green, channels) && present(blue, channels);
    byType(type, [&](auto sample) {
        using T = decltype(sample);
        const int32_t sourceStep = int32_t(pitch / sizeof(T));
        const int32_t destinationStep = int32_t(destination.pitch / 4);
        if (weighted)
            rgbToGray<T>(buffer, sourceStep, destination.buffer, destinationStep, int32_t(width), int32_t(height),
                         int32_t(channels), int32_t(red), int32_t(green), int32_t(blue));
        else
            channelToGray<T>(buffer, sourceStep, destination.buffer, destinationStep, int32_t(width),
                             int32_t(height), int32_t(channels), present(intensity, channels) ? int32_t(intensity) : 0);
    });
}

void buffer_image::downscale(buffer_image& destination, uint64_t factor) const {
    const uint64_t bytes = width * height * channels * DataTypeInfo(type).size;
    if (bytes == 0 || factor == 0 || factor > width || factor > height) return;
    const uint64_t w = width / factor, h = height / factor;
    if (destination.width != w || destination.height != h || destination.channels != channels ||
        destination.type != type) {
        const uint64_t element = elementSize(type);
        uint64_t q = std::numeric_limits<uint64_t>::max() / element;
        if (channels) q /= channels;
        if (q / w < h) throw std::bad_alloc();
        shared_device_buffer fresh(channels * element * w * h);
        destination.buffer = fresh;
        destination.width = w;
        destination.height = h;
        destination.channels = channels;
        destination.pitch = w * channels * element;
        destination.type = type;
    }
    byType(type, [&](auto sample) {
        using T = decltype(sample);
        downscaleImage<T>(buffer, int32_t(pitch / sizeof(T)), destination.buffer,
                          int32_t(destination.pitch / sizeof(T)), int32_t(w), int32_t(h), int32_t(channels),
                          int32_t(factor));
    });
}

}  // namespace gpu
