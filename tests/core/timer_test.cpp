/*
 * Checks that a timer sums the intervals between start and stop, includes the running one, and
 * reports zero when its start lies in the future.
 */
#include "core/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(TimerTest, AccumulatesIntervalsAndNeverGoesNegative) {
    Timer timer;
    EXPECT_EQ(timer.elapsed(), 0.0);
    EXPECT_FALSE(timer.isRunning());

    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.stop();
    const double first = timer.elapsed();
    // The limit sits 5 ms under the 20 ms sleep to allow for clock granularity.
    EXPECT_GE(first, 0.015);
    EXPECT_EQ(timer.elapsed(), first) << "a stopped timer does not move";

    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(timer.elapsed(), first) << "elapsed while running includes the current interval";
    timer.stop();
    EXPECT_GE(timer.elapsed(), first + 0.015);

    // A clock set back past the start looks like a start in the future.
    Timer future;
    future.start();
    future.startSeconds += 3600;
    EXPECT_EQ(future.elapsed(), 0.0);
}
