/*
 * Checks the rules by which candidate initial pairs are ranked and accepted, together with the
 * helpers for timing, printing, progress and abort. Scores are built by hand with a few fields
 * set, then compared, tested for stability and lowered in tier against a reference score. The
 * progress tests put a counting parent behind AbortHandler and ProgressAdaptor to see which calls
 * get through.
 */
#include "algorithm/sfm/block.h"
#include "algorithm/sfm/initial_pair.h"
#include "algorithm/sfm/progress.h"
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

namespace {

using SFM::InitialPairScore;

// Leaves the tiers and ids at their defaults; the printed line further down shows both tiers as 0.
InitialPairScore score(int aligned, double error, double accuracy, int points) {
    InitialPairScore s;
    s.n_aligned = aligned;
    s.reprojection_error = error;
    s.accuracy = accuracy;
    s.n_points = points;
    return s;
}

TEST(InitialPair, ScoreOrderStabilityAndTiers) {
    const InitialPairScore a = score(5, 0.3, 0.01, 200), b = score(5, 0.4, 0.01, 200);
    EXPECT_TRUE(b.worseThan(a));
    EXPECT_FALSE(a.worseThan(b));
    EXPECT_FALSE(a.worseThan(a));
    // A NaN error decides nothing: the accuracy does.
    InitialPairScore n = score(5, NAN, 0.02, 200);
    // A larger accuracy value ranks higher: 0.01 loses to 0.02.
    EXPECT_TRUE(a.worseThan(n));
    EXPECT_FALSE(n.worseThan(a));
    // The number of aligned cameras outweighs the rest: 4 loses to 5 despite a smaller error and
    // more points.
    EXPECT_TRUE(score(4, 0.1, 1.0, 900).worseThan(a));

    const SFM::InitialPairParams p = SFM::InitialPairParams::evaluation();
    EXPECT_TRUE(a.stable(p, 10));
    EXPECT_FALSE(score(5, 0.3, NAN, 200).stable(p, 10));
    EXPECT_FALSE(score(5, 0.3, NAN, 200).stable(SFM::InitialPairParams::bruteForce(), 10));
    EXPECT_FALSE(score(2, 0.3, 0.01, 200).stable(p, 10));
    EXPECT_TRUE(score(2, 0.3, 0.01, 200).stable(p, 2));  // all cameras of a two-camera block
    EXPECT_FALSE(score(5, 0.6, 0.01, 200).stable(p, 10));

    // Both values fall far below those of a (0.001 against 0.01, 50 against 200), so both tiers
    // drop by one. Values above the reference leave the tiers at 0.
    InitialPairScore low = score(5, 0.3, 0.001, 50);
    low.lowerTiers(a);
    EXPECT_EQ(low.accuracy_tier, -1);
    EXPECT_EQ(low.n_points_tier, -1);
    InitialPairScore kept = score(5, 0.3, 0.02, 300);
    kept.lowerTiers(a);
    EXPECT_EQ(kept.accuracy_tier, 0);
    EXPECT_EQ(kept.n_points_tier, 0);

    std::vector<SFM::InitialPair> pairs{{7, 1, 2}, {9, 0, 3}, {7, 4, 0}};
    // Sorting through reverse iterators puts the largest pair first.
    std::sort(pairs.rbegin(), pairs.rend());
    EXPECT_EQ(pairs[0].count, 9);
    EXPECT_EQ(pairs[1].image1, 4u);  // equal counts: the larger first image first

    SFM::Block block;
    block.cameras.resize(2);
    block.cameras[0].idIndex = 11;
    block.cameras[1].idIndex = 4;
    block.images.resize(2);
    block.images[0].cameraIndex = 0;
    block.images[1].cameraIndex = 1;
    InitialPairScore printed = score(3, 0.25, 0.5, 120);
    // The ids are image indices; print follows image to camera to idIndex, hence 11 and 4 instead
    // of 0 and 1.
    printed.ids[0] = 0;
    printed.ids[1] = 1;
    std::ostringstream out;
    printed.print(out, block);
    EXPECT_EQ(out.str(), "n_aligned: 3, n_points_tier: 0, accuracy_tier: 0, reprojection_error: 0.25, accuracy: 0.5, "
                         "n_points: 120, ids: [11, 4]");
}

TEST(InitialPair, StopwatchPairsEntitiesAndAbort) {
    SFM::Stopwatch watch;
    watch.begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double once = watch.stop();
    const double twice = watch.stop();
    EXPECT_GE(twice, 2.0 * once);  // start is not reset: the time since it counts again
    std::ostringstream pair;
    SFM::printPair(pair, 3, 17);
    EXPECT_EQ(pair.str(), "3 17");

    SFM::Block empty;
    testing::internal::CaptureStdout();
    empty.printEntities();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "entities: cm: (0, 0, 0), st: (0, 0, 0), sn: (0, 0, 0, 0), pt: (0, 0, 0)\n");

    struct Counting : SFM::Progress {
        int checks = 0;
        // Starts at a value that no call below passes on, so an unchanged -1 proves that nothing
        // was reported.
        double last = -1.0;
        void progress(double p) override { last = p; }
        void status(const char*) override {}
        void checkAbort() override { ++checks; }
    } parent;
    SFM::AbortHandler handler(&parent);
    handler.progress(50.0);
    handler.checkAbort();
    // Both calls above asked the parent: progress checks for an abort as well.
    EXPECT_EQ(parent.checks, 2);
    EXPECT_EQ(parent.last, -1.0);  // workers never report progress
    // The handler's own flag is enough to throw, since this parent's checkAbort merely counts.
    handler.stop = true;
    EXPECT_THROW(handler.status("x"), aborted);
    EXPECT_THROW(handler.progress(1.0), aborted);
    SFM::AbortHandler alone(nullptr);
    EXPECT_NO_THROW(alone.checkAbort());

    SFM::ProgressAdaptor adaptor(&parent, 95.0, 100.0);
    // Maps 0..100 onto the given range: 95 + 0.5 * (100 - 95) = 97.5.
    adaptor.progress(50.0);
    EXPECT_DOUBLE_EQ(parent.last, 97.5);
    SFM::ProgressAdaptor orphan(nullptr, 0.0, 10.0);
    EXPECT_NO_THROW(orphan.progress(5.0));
}

}  // namespace
