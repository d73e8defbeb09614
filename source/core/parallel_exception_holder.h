#pragma once

// Carries the first exception thrown inside a parallel loop out to the thread that started the loop.
//
//     ParallelExceptionHolder holder;
//     #pragma omp parallel for
//     for (long i = 0; i < n; ++i) {
//         if (holder.failed()) continue;
//         try { work(i); } catch (...) { holder.capture(std::current_exception()); }
//     }
//     holder.rethrowIfFailed();

#include <atomic>
#include <exception>

class ParallelExceptionHolder {
public:
    ParallelExceptionHolder() noexcept;
    ParallelExceptionHolder(const ParallelExceptionHolder&) = delete;
    ParallelExceptionHolder& operator=(const ParallelExceptionHolder&) = delete;

    // Records a caught exception; the first one captured wins, later ones are dropped. An empty pointer
    // is ignored. Safe to call from any number of threads at once.
    void capture(std::exception_ptr e) noexcept;

    // Forgets any captured exception. Called by the owning thread once the parallel work has ended.
    void clear() noexcept;

    // Rethrows the captured exception itself (class and message unchanged), or returns when there is none.
    void rethrowIfFailed() const;

    // Read without the lock by loop bodies before they start an iteration's work.
    bool failed() const noexcept { return failed_.load(std::memory_order_seq_cst); }

private:
    std::atomic<bool> failed_;
    std::exception_ptr first_;
};
