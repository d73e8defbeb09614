/*
 * Maps an address to one of a fixed number of lazily created mutexes, and locks two of them in a
 * consistent order. The table mutex covers only the lookup; the caller locks the returned mutex
 * after it is released. Slots are not emptied, so a returned reference holds as long as the pool.
 */
#include "core/mutex_pool.h"

#include <functional>

MutexPool::MutexPool(std::uint64_t count) : slots_(count == 0 ? 1 : count), count_(count == 0 ? 1 : count) {}

MutexPool::~MutexPool() = default;

std::mutex& MutexPool::mutexFor(const void* address) {
    // Addresses within the same 16 bytes share a slot: with 256 slots, 0x1000 and 0x100F give 0,
    // and 0x1010 gives 1.
    const std::uint64_t slot = (reinterpret_cast<std::uintptr_t>(address) / 16) % count_;
    std::lock_guard<std::mutex> lock(tableMutex_);
    std::unique_ptr<std::mutex>& entry = slots_[slot];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

MutexPool& globalMutexPool() {
    static MutexPool pool(256);
    return pool;
}

MutexPairLock::MutexPairLock(MutexPool& pool, const void* first, const void* second) {
    std::mutex* a = &pool.mutexFor(first);
    std::mutex* b = &pool.mutexFor(second);
    if (a == b) {
        low_ = a;
        high_ = nullptr;
    } else {
        // One global order (by mutex address) for every pair rules out lock-order inversions.
        const bool aFirst = std::less<std::mutex*>()(a, b);
        low_ = aFirst ? a : b;
        high_ = aFirst ? b : a;
    }
    low_->lock();
    if (high_) {
        // The destructor does not run when the constructor throws, so the first mutex has to be
        // released here.
        try {
            high_->lock();
        } catch (...) {
            low_->unlock();
            throw;
        }
    }
}

MutexPairLock::~MutexPairLock() {
    if (high_) high_->unlock();
    low_->unlock();
}
