#pragma once

// A two-dimensional multi-channel image in device memory, made on the backend of the context current at
// allocation: a CUDA array with a texture and a surface object, an OpenCL 2-D image, or a Vulkan array
// image with one layer per channel. Copies share the device objects; the last holder frees them. Device
// operations need a current context of the image's backend ("Incompatible GPU context" otherwise).

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <memory>

#include "core/data_type.h"
#include "gpu/backend.h"
#include "gpu/cuda_interface.h"
#include "image/any_image.h"

namespace tvk2 {
class VulkanEngine;
namespace raii {
class ImageData;
}
}  // namespace tvk2

namespace gpu {

class RefCount;
class shared_device_buffer;

class shared_device_image {
public:
    shared_device_image() = default;
    shared_device_image(uint64_t width, uint64_t height, uint64_t channels, DataType type);
    shared_device_image(const shared_device_image& other);
    shared_device_image& operator=(const shared_device_image& other);
    virtual ~shared_device_image();

    void swap(shared_device_image& other) noexcept;
    void addRef();

    // (Re)creates the device image; nothing happens, whatever the current context, when shape and type are
    // unchanged. Other holders keep the old image. After a failure the image is empty.
    void allocate(uint64_t width, uint64_t height, uint64_t channels, DataType type);
    void allocate(uint64_t width, uint64_t height, DataType type);
    void release();

    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    uint64_t channels() const { return channels_; }
    DataType dataType() const { return type_; }
    Backend backend() const { return backend_; }
    uint64_t sizeInBytes() const;
    bool empty() const { return sizeInBytes() == 0; }
    virtual uint32_t levels() const { return 1; }

    // Backend objects; the CUDA and OpenCL accessors refuse each other's images ("GPU buffer type mismatch").
    cuda::TextureObject cuTexture() const;
    cuda::SurfaceObject cuSurface() const;
    cl_mem clImage() const;
    tvk2::raii::ImageData* vkImage() const { return vk_image_.get(); }

    // A new host image of the mip level (sizes shifted right by the level, at least 1). CUDA and OpenCL
    // devices hold level 0 only.
    any_image read(uint32_t level = 0) const;
    // The width x height block at (x, y) of level 0, all channels or the one given; the whole level is read.
    any_image readRegion(uint64_t width, uint64_t height, uint64_t x, uint64_t y, int32_t channel = -1) const;
    // A block of tightly packed pixels from `src_offset` bytes into the buffer's data, placed at (x, y).
    void copyFromBuffer(const shared_device_buffer& buffer, uint64_t width, uint64_t height, uint64_t src_offset,
                        uint64_t dst_x_offset, uint64_t dst_y_offset, bool async);
    // Uploads level 0 (Vulkan only) and regenerates the other levels.
    void write(const any_image& host);

    // Bytes of the Vulkan image that allocation would make; `backend` must be Vulkan.
    static uint64_t estimateMemory(uint64_t width, uint64_t height, uint64_t channels, DataType type,
                                   Backend backend);

protected:
    // The Vulkan image of a new allocation; subclasses choose formats, layers and levels.
    virtual std::shared_ptr<tvk2::raii::ImageData> createVulkanImage(uint64_t width, uint64_t height,
                                                                     uint64_t channels, DataType type);
    // Fails "Incompatible GPU context" at `line` unless the current context has the image's backend.
    void requireBackend(int line) const;
    // The current context's Vulkan engine; any other context fails the check `code` at `line`.
    static std::shared_ptr<tvk2::VulkanEngine> currentVulkanEngine(int64_t code, int line);
    // The engine takes sizes and counts as 32-bit values; larger ones are refused, never cut.
    static void checkVulkanExtent(uint64_t width, uint64_t height, uint64_t layers);

    RefCount* ref_count_ = nullptr;
    uint64_t data_ = 0;
    std::shared_ptr<tvk2::raii::ImageData> vk_image_;
    cuda::TextureObject cu_texture_ = 0;
    cuda::SurfaceObject cu_surface_ = 0;
    Backend backend_ = Backend::None;
    uint64_t width_ = 0;
    uint64_t height_ = 0;
    uint64_t channels_ = 0;
    DataType type_ = DT_UNDEFINED;
};

// An image whose element type is fixed: uint8, int8, uint16, int16, uint32, int32, float16 or float32.
template <class T>
class shared_device_image_typed : public shared_device_image {
public:
    shared_device_image_typed() = default;
    shared_device_image_typed(uint64_t width, uint64_t height, uint64_t channels = 1) {
        allocate(width, height, channels, data_type_of_v<T>);
    }
    using shared_device_image::allocate;

    // Sets every sample (Vulkan only).
    void fill(T value);
};

// Float32 images of 4n channels kept as n layers of four-channel texels.
template <>
class shared_device_image_typed<std::array<float, 4>> : public shared_device_image_typed<float> {
public:
    shared_device_image_typed() = default;
    shared_device_image_typed(uint64_t width, uint64_t height, uint64_t channels) {
        allocate(width, height, channels, DT_FLOAT32);
    }

    static uint64_t estimateMemory(uint64_t width, uint64_t height, uint64_t channels, Backend backend);

protected:
    std::shared_ptr<tvk2::raii::ImageData> createVulkanImage(uint64_t width, uint64_t height, uint64_t channels,
                                                             DataType type) override;
};

}  // namespace gpu
