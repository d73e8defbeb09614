#pragma once

// Mutexes picked by object address, so that many objects can be locked one at a time without each carrying
// a mutex. Objects whose addresses fall into the same slot share a mutex: code that holds two objects at once
// must lock them through MutexPairLock, which takes a shared mutex only once and orders distinct ones.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MutexPool {
public:
    explicit MutexPool(std::uint64_t count);
    ~MutexPool();
    MutexPool(const MutexPool&) = delete;
    MutexPool& operator=(const MutexPool&) = delete;

    // The mutex of the slot (address / 16) mod count, created on first use. The caller locks it.
    std::mutex& mutexFor(const void* address);

private:
    std::mutex tableMutex_;
    std::vector<std::unique_ptr<std::mutex>> slots_;
    std::uint64_t count_;
};

// The process-wide pool of 256 slots for document objects.
MutexPool& globalMutexPool();

// Holds the pool mutexes of two objects for its lifetime without deadlocking when the two share a slot, or
// when another thread locks the same pair in the opposite order.
class MutexPairLock {
public:
    MutexPairLock(MutexPool& pool, const void* first, const void* second);
    ~MutexPairLock();
    MutexPairLock(const MutexPairLock&) = delete;
    MutexPairLock& operator=(const MutexPairLock&) = delete;

private:
    std::mutex* low_;
    std::mutex* high_;  // null when both objects share one mutex
};
