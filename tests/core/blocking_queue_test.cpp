/*
 * Exercises a blocking queue with real threads. Items come out in order, push waits while a
 * bounded queue is full, and close lets consumers drain what is left before pop returns false. A
 * stored error takes precedence over waiting items and is rethrown to both producers and
 * consumers. Results are read after join, and short sleeps give a thread time to block first.
 */
#include "core/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// setError takes no argument, so it has to run inside the handler, where the thrown exception is
// still the current one.
void storeError(BlockingQueue<int>& queue, const char* message) {
    try {
        throw std::runtime_error(message);
    } catch (...) {
        queue.setError();
    }
}

// Gives up after about 200 * 5 ms = 1 s without reporting it, so the caller still has to check the
// flag.
void waitUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 200 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

TEST(BlockingQueueTest, DeliversInOrderThenEndsWhenClosed) {
    BlockingQueue<int> queue;
    std::vector<int> seen;
    std::thread consumer([&] {
        int value = 0;
        while (queue.pop(value))
            seen.push_back(value);
    });
    for (int i = 0; i < 1000; ++i)
        queue.push(i);
    queue.close();
    consumer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(seen[i], i);

    queue.push(5);  // dropped, not an error
    int value = 0;
    EXPECT_FALSE(queue.pop(value));
}

TEST(BlockingQueueTest, BoundedPushBlocksUntilPopOrClose) {
    BlockingQueue<int> queue(2);
    queue.push(1);
    queue.push(2);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.push(3);
        pushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pushed);
    int value = 0;
    ASSERT_TRUE(queue.pop(value));
    EXPECT_EQ(value, 1);
    // Popping 1 made room for 3, so the producer can finish and the queue is full again with 2 and
    // 3.
    producer.join();
    EXPECT_TRUE(pushed);

    // A producer blocked on a full queue is released by close, and its item is dropped.
    std::atomic<bool> released{false};
    std::thread blocked([&] {
        queue.push(4);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(released);
    queue.close();
    blocked.join();
    std::vector<int> rest;
    while (queue.pop(value))
        rest.push_back(value);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST(BlockingQueueTest, FirstErrorWakesEveryoneAndWins) {
    BlockingQueue<int> empty;
    std::atomic<bool> consumerFailed{false};
    std::thread consumer([&] {
        int value = 0;
        try {
            // The exception must be caught within the thread, since one that leaves a thread
            // function ends the program.
            empty.pop(value);
        } catch (const std::runtime_error& e) {
            consumerFailed = std::string(e.what()) == "first";
        }
    });
    BlockingQueue<int> full(1);
    full.push(0);
    std::atomic<bool> producerFailed{false};
    std::thread producer([&] {
        try {
            full.push(1);
        } catch (const std::runtime_error& e) {
            producerFailed = std::string(e.what()) == "first";
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    storeError(empty, "first");
    // Ignored, because the first error is already stored. The consumer and close below must both
    // see "first".
    storeError(empty, "second");
    storeError(full, "first");
    consumer.join();
    producer.join();
    waitUntil(consumerFailed);
    EXPECT_TRUE(consumerFailed);
    EXPECT_TRUE(producerFailed);

    // Items waiting do not hide the error; close rethrows it and still closes.
    int value = 0;
    // Item 0 is still queued here, yet pop throws instead of delivering it.
    EXPECT_THROW(full.pop(value), std::runtime_error);
    try {
        empty.close();
        FAIL() << "close must rethrow the stored error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_TRUE(empty.isClosed());
}
