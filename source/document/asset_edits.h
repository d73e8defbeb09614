#pragma once

// Keeps the edits of one asset apart from its stores: an edit made while a store writes waits for it, and
// a store clears the modified flag only when no edit came after it began (an edit may still come between
// the write and the commit of the save that takes the file over).

#include <atomic>
#include <cstdint>
#include <mutex>

class AssetEdits {
public:
    // Edits nest (one edit may make others), hence a recursive lock.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock<std::recursive_mutex>(mutex_); }
    void count() { count_.fetch_add(1); }
    std::uint64_t counted() const { return count_.load(); }

private:
    mutable std::recursive_mutex mutex_;
    std::atomic<std::uint64_t> count_{0};
};
