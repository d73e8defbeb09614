#include "core/parallel_exception_holder.h"

#include <mutex>

namespace {

// One lock for all holders: captures are rare, so unrelated loops sharing it costs nothing in practice.
std::mutex& holderMutex() {
    static std::mutex lock;
    return lock;
}

}  // namespace

ParallelExceptionHolder::ParallelExceptionHolder() noexcept : failed_(false) {}

void ParallelExceptionHolder::capture(std::exception_ptr e) noexcept {
    if (!e) return;
    std::lock_guard<std::mutex> guard(holderMutex());
    if (!first_) first_ = std::move(e);
    failed_.store(true, std::memory_order_seq_cst);
}

void ParallelExceptionHolder::clear() noexcept {
    std::exception_ptr released;
    {
        std::lock_guard<std::mutex> guard(holderMutex());
        released.swap(first_);
        failed_.store(false, std::memory_order_seq_cst);
    }
    // The exception object is destroyed here, outside the lock.
}

void ParallelExceptionHolder::rethrowIfFailed() const {
    if (!failed_.load(std::memory_order_seq_cst)) return;
    std::exception_ptr copy;
    {
        std::lock_guard<std::mutex> guard(holderMutex());
        copy = first_;
    }
    if (copy) std::rethrow_exception(copy);
}
