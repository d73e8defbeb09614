#pragma once

// Host memory for staging data on its way to or from a device: page-locked memory from the CUDA runtime in
// a CUDA context, heap memory in an OpenCL context. Copies share one block, freed with the last copy by the
// kind recorded at allocation, so a block can be freed on a thread with any context or none.

#include <cstdint>
#include <limits>
#include <new>

namespace gpu {

class RefCount;

class shared_host_buffer {
public:
    // 0 empty, 1 heap (OpenCL context), 2 page-locked (CUDA context): the backend numbers of the context.
    enum Kind : int32_t { Empty = 0, Heap = 1, PageLocked = 2 };

    shared_host_buffer() = default;
    explicit shared_host_buffer(uint64_t size);
    shared_host_buffer(const shared_host_buffer& other);
    shared_host_buffer& operator=(const shared_host_buffer& other);
    ~shared_host_buffer();

    void swap(shared_host_buffer& other) noexcept;
    void addRef();

    // A new block of `size` bytes in the current context (contents undefined); nothing happens when the
    // size is unchanged, and size 0 leaves the handle empty. Without a CUDA or OpenCL context it fails
    // "No GPU context"; after a failure the handle is empty.
    void allocate(uint64_t size);
    // Grows to at least `size` bytes; never shrinks.
    void ensure(uint64_t size);
    void release();

    void* get() const { return data_; }
    uint64_t size() const { return size_; }
    Kind kind() const { return kind_; }

private:
    RefCount* ref_count_ = nullptr;
    void* data_ = nullptr;
    Kind kind_ = Empty;
    uint64_t size_ = 0;
};

// The same handle sized in elements of T.
template <class T>
class shared_host_buffer_typed : public shared_host_buffer {
public:
    shared_host_buffer_typed() = default;
    explicit shared_host_buffer_typed(uint64_t count) { allocate(count); }

    // Throws std::bad_alloc for a byte count beyond 64 bits.
    void allocate(uint64_t count) {
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T)) throw std::bad_alloc();
        shared_host_buffer::allocate(count * sizeof(T));
    }
    T* get() const { return static_cast<T*>(shared_host_buffer::get()); }
    uint64_t size() const { return shared_host_buffer::size() / sizeof(T); }
};

}  // namespace gpu
