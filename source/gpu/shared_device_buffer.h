#pragma once

// The linear device memory of the GPU layer: a block of CUDA device memory, an OpenCL buffer or a Vulkan
// buffer, chosen by the context current on the thread at allocation. Handles are cheap values: copies and
// views of a sub-range share one count, and the handle that drops it to zero frees the memory.
//
// With memory guards on for the context, each allocation is framed by guard words (the bytes 47 4A DD 49
// repeated): prefix guard, payload, suffix guard, of 64 bytes each for payloads up to 256 bytes and of 256
// bytes above that (OpenCL buffers carry the suffix guard only). Every release checks them and reports a
// damaged guard on the error stream, so that kernels writing out of bounds are found.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/backend.h"

namespace tvk2::raii {
class BufferData;
}

namespace gpu {

class RefCount;
class shared_host_buffer;

// The 64 guard words 0x49DD4A47, built once.
const uint32_t* magicGuardPattern();

class shared_device_buffer {
public:
    shared_device_buffer() = default;
    // allocate(size).
    explicit shared_device_buffer(uint64_t size);
    // Shares the parent's allocation; from byte `offset` of its payload on (offset <= parent size).
    shared_device_buffer(const shared_device_buffer& parent, uint64_t offset = 0);
    shared_device_buffer& operator=(const shared_device_buffer& other);
    ~shared_device_buffer();

    void swap(shared_device_buffer& other) noexcept;
    void addRef();

    // New memory of `size` payload bytes (contents undefined) on the current context; nothing happens when
    // the size is unchanged, and size 0 leaves the handle empty. After a failure the handle is empty.
    void allocate(uint64_t size);
    // allocate(max(size, factor x size)) unless the payload already holds `size` bytes.
    void ensure(uint64_t size, float factor);
    // Drops this handle's reference; the last one checks the guards and frees the memory.
    void release();

    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Backend backend() const { return backend_; }
    uint64_t offset() const { return offset_; }
    uint64_t prefixGuard() const { return prefix_guard_; }
    uint64_t suffixGuard() const { return suffix_guard_; }

    // Backend objects; each refuses the other of CUDA and OpenCL with gpu_exception "GPU buffer type mismatch".
    void* cuptr() const;
    cl_mem clmem() const;
    uint64_t cloffset() const;
    tvk2::raii::BufferData* vkbuffer() const { return vk_buffer_.get(); }
    // Refuses every type but Vulkan.
    uint64_t vkoffset() const;

    // Host to device at the payload start; up to size + suffix bytes are admitted, so that the guards can be
    // written through it.
    void write(const void* data, size_t n);
    void write(const shared_host_buffer& buffer, size_t n);
    // height rows of width bytes; device rows dpitch apart, host rows spitch apart.
    void write2D(size_t dpitch, const void* src, size_t spitch, size_t width, size_t height);
    // Device to host from payload start + offset (relative, may be negative down to the allocation start).
    void read(void* data, size_t n, ptrdiff_t offset = 0) const;
    void read2D(size_t spitch, void* dst, size_t dpitch, size_t width, size_t height) const;
    void copyFrom(const shared_device_buffer& buffer, size_t n);
    void copyTo(shared_device_buffer& that, size_t n) const;
    // Repeats a 1-, 2- or 4-byte pattern over the whole payload.
    void fill(const void* pattern, size_t pattern_size);

    void writeGuards();
    // True when both guards are intact or there are none; otherwise reports the first damaged word on the
    // error stream and returns false. `info` names the caller's situation ("decref" on release).
    bool checkGuards(const std::string& info) const;

private:
    bool checkGuardRegion(const uint8_t* bytes, uint64_t count, const std::string& info) const;
    void clearFields() noexcept;

    RefCount* ref_count_ = nullptr;
    uint64_t data_ = 0;
    std::shared_ptr<tvk2::raii::BufferData> vk_buffer_;
    Backend backend_ = Backend::None;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    uint64_t prefix_guard_ = 0;
    uint64_t suffix_guard_ = 0;
};

}  // namespace gpu
