/*
 * Tests the thread wrapper, the task pool and the address-based mutex pool, mostly through
 * counters that are read only after join, wait or stop has brought the workers to rest. In
 * ThreadPool, wait returns once queued and running tasks are finished, nested ones included, and
 * stop also runs what is still queued. A std::exception from a thread or task is reported on
 * stderr instead of ending the process. A deadlock would show as a test that hangs.
 */
#include "core/mutex_pool.h"
#include "core/thread.h"
#include "core/thread_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class ThrowingThread : public Thread {
public:
    void run() override { throw std::runtime_error("boom"); }
};

class CountingThread : public Thread {
public:
    // Joins here because run uses the runs member, which is gone by the time the base destructor
    // executes.
    ~CountingThread() override { join(); }
    void run() override { ++runs; }
    std::atomic<int> runs{0};
};

}  // namespace

TEST(Thread, StartJoinAndFailures) {
    testing::internal::CaptureStderr();
    {
        CountingThread never;
        never.join();
        never.detach();
    }
    CountingThread counting;
    counting.start();
    counting.join();
    counting.start();  // a joined thread can be started again
    counting.join();
    EXPECT_EQ(counting.runs.load(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    ThrowingThread throwing;
    throwing.start();
    throwing.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Thread::run() failed: boom\n");
}

TEST(ThreadPool, RunsEveryTaskAndWaitsForNestedOnes) {
    ThreadPool<NoContext> pool;
    pool.wait();  // nothing submitted: returns at once
    pool.start(4);
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) {
        // Each outer task submits the inner one before it finishes, so unfinished work cannot drop
        // to zero between them and wait covers all 200 increments.
        pool.submit([&pool, &done] {
            pool.submit([&done] { ++done; });
            ++done;
        });
    }
    pool.wait();
    EXPECT_EQ(done.load(), 200);
    pool.stop();
}

TEST(ThreadPool, FrontTasksRunFirstAndStopDrainsTheQueue) {
    ThreadPool<NoContext> pool;
    pool.start(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&](int id) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(id);
    };
    pool.submit([&] {
        started.set_value();
        gate.wait();
    });
    // Without this wait the front task could be queued before the worker takes the gate task and
    // run ahead of it, leaving the queue order untested.
    started.get_future().wait();  // the single worker is busy now; the rest queue up
    pool.submit([&] { record(1); });
    pool.submit([&] { record(2); });
    pool.submit([&] { record(0); }, true);
    release.set_value();
    pool.stop();  // no wait(): stop itself runs what is queued
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, ATaskThatThrowsNeitherEndsTheProcessNorBlocksWait) {
    ThreadPool<NoContext> pool;
    pool.start(2);
    std::atomic<int> done{0};
    testing::internal::CaptureStderr();
    pool.submit([] { throw std::runtime_error("task failure"); });
    // A thrown int is no std::exception, so it needs a catch-all. Both failed tasks must still
    // count as finished or wait would hang.
    pool.submit([] { throw 42; });
    for (int i = 0; i < 10; ++i) pool.submit([&done] { ++done; });
    pool.wait();
    pool.stop();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.load(), 10);
    EXPECT_NE(errors.find("task failure"), std::string::npos);
}

TEST(ThreadPool, WorkersOwnTheirContext) {
    struct Scratch {
        int id = 0;
        int uses = 0;
    };
    ThreadPool<Scratch> pool;
    // Each worker gets its own Scratch with an id from 1 to 3; a default one has id 0 and would
    // leave the sum short of 30.
    for (int i = 1; i <= 3; ++i) pool.startThread(Scratch{i, 0});
    std::atomic<int> idSum{0};
    for (int i = 0; i < 30; ++i)
        pool.submit([&idSum](Scratch& scratch) {
            // No lock is needed, since a worker runs one task at a time on its own context.
            ++scratch.uses;
            idSum += scratch.id > 0 ? 1 : 0;
        });
    pool.wait();
    pool.stop();
    EXPECT_EQ(idSum.load(), 30);
}

TEST(MutexPool, SlotsFollowTheAddress) {
    MutexPool pool(8);
    alignas(16) static char block[16 * 8 * 2 + 32];
    EXPECT_EQ(&pool.mutexFor(block), &pool.mutexFor(block));
    // Slots follow the address in steps of 16 bytes: 16 * 8 further on wraps round to the same one
    // of the 8 mutexes, 16 further on is another.
    EXPECT_EQ(&pool.mutexFor(block), &pool.mutexFor(block + 16 * 8));
    EXPECT_NE(&pool.mutexFor(block), &pool.mutexFor(block + 16));
    EXPECT_EQ(&globalMutexPool(), &globalMutexPool());
}

TEST(MutexPool, PairsSharingASlotLockWithoutDeadlock) {
    MutexPool pool(4);
    alignas(16) static char objects[16 * 4 * 2];
    const void* a = objects;
    const void* b = objects + 16 * 4;  // same slot as a
    const void* c = objects + 16;      // another slot
    ASSERT_EQ(&pool.mutexFor(a), &pool.mutexFor(b));
    {
        // Both addresses map to one mutex, so the pair lock must take it only once.
        MutexPairLock both(pool, a, b);
        EXPECT_FALSE(pool.mutexFor(a).try_lock());
    }
    EXPECT_TRUE(pool.mutexFor(a).try_lock());
    pool.mutexFor(a).unlock();

    // Two threads locking the same pair in opposite orders.
    std::atomic<long> counter{0};
    auto worker = [&](const void* first, const void* second) {
        for (int i = 0; i < 20000; ++i) {
            MutexPairLock lock(pool, first, second);
            counter.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread t1(worker, a, c);
    // Opposite argument orders can deadlock unless MutexPairLock acquires the two mutexes without
    // regard to the order given. The counter is atomic anyway, so 40000 shows only that both loops
    // ended.
    std::thread t2(worker, c, a);
    t1.join();
    t2.join();
    EXPECT_EQ(counter.load(), 40000);
}

TEST(Thread, SleepMilliseconds) {
    const auto begin = std::chrono::steady_clock::now();
    sleepMilliseconds(20);
    // Only the lower bound is checked, as a sleep may run longer on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
    traceThreadBegin("worker");
    traceSectionBegin("section");
    traceSectionEnd();
    traceThreadEnd("worker");
}
