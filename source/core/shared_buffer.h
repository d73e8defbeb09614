#pragma once

// Heap blocks fenced by guard bytes. A write past either end of a block is reported on the standard error
// stream when the block is given back, instead of silently corrupting the heap.
//
// `shared_buffer` is the storage under every image, so copying and dropping one must stay cheap: two
// pointer copies and one atomic increment, never an allocation.

#include <cstdint>
#include <string>

class shared_buffer {
public:
    // The empty buffer: no block, size 0.
    shared_buffer() noexcept = default;
    // A new block of `size` bytes with one reference; the bytes are not initialised. Size 0 gives the empty
    // buffer. An allocation failure propagates and nothing is held.
    explicit shared_buffer(uint64_t size);
    // A new block holding a copy of the bytes (empty for length 0).
    shared_buffer(const void* bytes, uint64_t length);
    explicit shared_buffer(const std::string& bytes);

    shared_buffer(const shared_buffer& other) noexcept;
    shared_buffer(shared_buffer&& other) noexcept;
    shared_buffer& operator=(const shared_buffer& other) noexcept;
    shared_buffer& operator=(shared_buffer&& other) noexcept;
    ~shared_buffer() { release(); }

    // Drops this value's reference and leaves it empty. The last reference checks the guards and frees
    // the block.
    void release() noexcept;

    uint8_t* data() const noexcept { return data_; }
    uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // Makes this buffer empty; other holders of the old block keep it.
    void reset() noexcept;
    // Replaces the block by a new one holding a copy of `length` bytes; length 0 gives the empty buffer.
    void assignCopy(const void* bytes, uint64_t length);
    void assignCopy(const std::string& bytes);
    // A copy of the bytes; the empty string for the empty buffer.
    std::string toString() const;

    // Number of values sharing the block; 0 for the empty buffer.
    uint64_t useCount() const noexcept;

private:
    uint8_t* block_ = nullptr;
    uint8_t* data_ = nullptr;
};

// An unshared scratch buffer with the same guard scheme, owned by one object for one computation.
class scoped_buffer {
public:
    scoped_buffer() noexcept = default;
    explicit scoped_buffer(uint64_t size) { allocate(size); }
    scoped_buffer(const scoped_buffer&) = delete;
    scoped_buffer& operator=(const scoped_buffer&) = delete;
    scoped_buffer(scoped_buffer&& other) noexcept;
    scoped_buffer& operator=(scoped_buffer&& other) noexcept;
    ~scoped_buffer() { release(); }

    // Releases (and checks) the block it holds, then allocates a fresh one of `size` bytes, also for 0, so
    // that even an empty buffer has guards to check. The bytes are not initialised.
    void allocate(uint64_t size);
    void release() noexcept;

    uint8_t* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return size_; }

private:
    uint8_t* block_ = nullptr;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};
