/*
 * Implements a reference-counted byte buffer and an unshared one, both fenced by guard bytes. A
 * shared block holds the count, the size, a guard, the payload and a second guard in a single
 * allocation, while a scoped block holds the two guards and the payload, and its object keeps the
 * size. Constructors and allocate fill the guards, and release checks them just before freeing the
 * block. The count is atomic, so separate shared_buffer values on one block can be copied and
 * dropped on different threads, but the pointers inside one value are plain.
 */
#include "core/shared_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kGuardAlive = 0xDB;
constexpr uint8_t kGuardReleased = 0xBA;
constexpr uint64_t kGuardSize = 16;
// Reference count and size in front of the first guard of a shared block.
constexpr uint64_t kSharedHeader = 16;
// 48 bytes in total. The payload starts at offset 32, or 16 in a scoped block, so it keeps the
// 16-byte alignment of the block's start.
constexpr uint64_t kSharedOverhead = kSharedHeader + 2 * kGuardSize;
constexpr uint64_t kScopedOverhead = 2 * kGuardSize;

std::atomic_ref<uint64_t> referenceCount(uint8_t* block) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block));
}

// Bytes 8 to 15 of a shared block. Written once, before a second holder can exist, so plain access
// is enough.
uint64_t& storedSize(uint8_t* block) {
    return *reinterpret_cast<uint64_t*>(block + 8);
}

uint8_t* allocateBlock(uint64_t dataSize, uint64_t overhead) {
    // Without this test the sum could wrap: with an overhead of 48, a size of UINT64_MAX - 47
    // would request 0 bytes and the guard writes would land outside the block.
    if (dataSize > UINT64_MAX - overhead)
        throw std::bad_alloc();
    return new uint8_t[dataSize + overhead];
}

// Reports the first damaged byte of one guard, then marks the guard as released so that a stale pointer
// into a freed block is easier to recognise in a debugger.
void checkGuard(uint8_t* guard, const char* which, const char* kind, const uint8_t* data, uint64_t size) {
    for (uint64_t i = 0; i < kGuardSize; ++i) {
        if (guard[i] != kGuardAlive) {
            // One message per guard is enough. It gives the payload's address and size, not the
            // position of the damaged byte, and the release then carries on.
            std::fprintf(stderr, "%s guard corrupted at %s memory buffer 0x%llx (%llu bytes)\n", which, kind,
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)),
                         static_cast<unsigned long long>(size));
            break;
        }
    }
    std::memset(guard, kGuardReleased, kGuardSize);
}

}  // namespace

// For size 100 the block has 148 bytes: payload at 32 to 131, end guard at 132 to 147. The members
// are set last, so a failed allocation leaves them null.
shared_buffer::shared_buffer(uint64_t size) {
    if (size == 0)
        return;
    uint8_t* block = allocateBlock(size, kSharedOverhead);
    *reinterpret_cast<uint64_t*>(block) = 1;
    storedSize(block) = size;
    std::memset(block + kSharedHeader, kGuardAlive, kGuardSize);
    std::memset(block + kSharedHeader + kGuardSize + size, kGuardAlive, kGuardSize);
    block_ = block;
    data_ = block + kSharedHeader + kGuardSize;
}

shared_buffer::shared_buffer(const void* bytes, uint64_t length) {
    assignCopy(bytes, length);
}

shared_buffer::shared_buffer(const std::string& bytes) {
    assignCopy(bytes);
}

shared_buffer::shared_buffer(const shared_buffer& other) noexcept : block_(other.block_), data_(other.data_) {
    // Relaxed order suffices because `other` already holds a reference, so the count cannot reach
    // zero meanwhile.
    if (block_)
        referenceCount(block_).fetch_add(1, std::memory_order_relaxed);
}

shared_buffer::shared_buffer(shared_buffer&& other) noexcept : block_(other.block_), data_(other.data_) {
    other.block_ = nullptr;
    other.data_ = nullptr;
}

shared_buffer& shared_buffer::operator=(const shared_buffer& other) noexcept {
    if (this == &other)
        return *this;
    // Take the new reference before dropping the old one, so that assigning a buffer that shares our
    // block can never free it in between.
    if (other.block_)
        referenceCount(other.block_).fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = other.block_;
    data_ = other.data_;
    return *this;
}

shared_buffer& shared_buffer::operator=(shared_buffer&& other) noexcept {
    if (this == &other)
        return *this;
    // If both values share one block, the count is at least 2, so this release cannot free what is
    // about to be taken over. The reference moves along with the pointers and the count needs no
    // increment.
    release();
    block_ = other.block_;
    data_ = other.data_;
    other.block_ = nullptr;
    other.data_ = nullptr;
    return *this;
}

void shared_buffer::release() noexcept {
    if (!block_)
        return;
    uint8_t* block = block_;
    uint8_t* data = data_;
    // This value lets go of the block in every case, so that a second release (an explicit one followed by
    // the destructor) can never drop another holder's reference.
    block_ = nullptr;
    data_ = nullptr;
    // fetch_sub returns the old count, so 1 means this was the last holder. The acquire-release
    // order makes the other holders' writes visible before the guards are read and the block is
    // freed.
    if (referenceCount(block).fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    const uint64_t size = storedSize(block);
    checkGuard(block + kSharedHeader, "Begin", "shared", data, size);
    checkGuard(data + size, "End", "shared", data, size);
    delete[] block;
}

uint64_t shared_buffer::size() const noexcept {
    return block_ ? storedSize(block_) : 0;
}

void shared_buffer::reset() noexcept {
    release();
}

// The copy is complete before the old block is dropped, so `bytes` may point into this buffer's
// own block, and a failed allocation leaves the buffer unchanged.
void shared_buffer::assignCopy(const void* bytes, uint64_t length) {
    shared_buffer copy(length);
    if (length)
        std::memcpy(copy.data_, bytes, length);
    *this = std::move(copy);
}

void shared_buffer::assignCopy(const std::string& bytes) {
    assignCopy(bytes.data(), bytes.size());
}

std::string shared_buffer::toString() const {
    return std::string(reinterpret_cast<const char*>(data_), size());
}

uint64_t shared_buffer::useCount() const noexcept {
    // A snapshot: other threads may change the count as soon as it is read.
    return block_ ? referenceCount(block_).load(std::memory_order_relaxed) : 0;
}

scoped_buffer::scoped_buffer(scoped_buffer&& other) noexcept
    : block_(other.block_), data_(other.data_), size_(other.size_) {
    other.block_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
}

scoped_buffer& scoped_buffer::operator=(scoped_buffer&& other) noexcept {
    if (this == &other)
        return *this;
    release();
    block_ = other.block_;
    data_ = other.data_;
    size_ = other.size_;
    other.block_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

void scoped_buffer::allocate(uint64_t size) {
    // The old block goes first, so two blocks are not held at once, but if the allocation then
    // throws, the buffer is left empty.
    release();
    uint8_t* block = allocateBlock(size, kScopedOverhead);
    std::memset(block, kGuardAlive, kGuardSize);
    std::memset(block + kGuardSize + size, kGuardAlive, kGuardSize);
    block_ = block;
    data_ = block + kGuardSize;
    size_ = size;
}

void scoped_buffer::release() noexcept {
    // Tests the block and not the size, since a buffer of size 0 still owns 32 bytes of guards.
    if (!block_)
        return;
    checkGuard(block_, "Begin", "scoped", data_, size_);
    checkGuard(data_ + size_, "End", "scoped", data_, size_);
    delete[] block_;
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}
