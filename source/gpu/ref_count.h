#pragma once

#include <atomic>
#include <cstdint>

namespace gpu {

// The heap count shared by every handle of one device allocation. Handles of one allocation may be copied
// and dropped on different threads; the decrement alone decides which handle frees.
class RefCount {
public:
    // A new count holding 1.
    static RefCount* create();
    static void addRef(RefCount* count) {
        if (count) count->value_.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference; true for the last one, whose count has then been freed.
    static bool release(RefCount* count);

    int64_t value() const { return value_.load(); }

private:
    std::atomic<int64_t> value_{1};
};

}  // namespace gpu
