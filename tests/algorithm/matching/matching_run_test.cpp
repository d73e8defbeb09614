// Whole matching runs on a small rendered photo set: tracks, colours and projections of the tie points, the
// timing and summary lines, resumed runs, and the run options.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "algorithm/matching/matching_driver.h"
#include "algorithm/matching/pair_preselection.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/tie_points.h"
#include "matching_scene.h"

using namespace matching_test;

namespace {

// The scene is built on first use and shared by the tests in this process, which saves rendering
// the photos again. Changes to its frame therefore carry over from one test to the next.
MatchingScene& scene() {
    static MatchingScene s(6);
    return s;
}

// Re-projection check of the tracks: every observation of a track lies on one ground point.
double trackConsistency(const MatchingScene& s, TiePoints& tp) {
    // Gathers the observations by track as (photo index, pixel). Photos are visited in ascending
    // order, so the first entry of a list comes from the lowest photo index.
    std::map<uint32_t, std::vector<std::pair<int, vector2<double>>>> seen;
    for (std::size_t i = 0; i < s.cameras.size(); ++i) {
        const auto set = tp.projectionsOfCamera(s.cameras[i]->key(), true, nullptr);
        if (!set) continue;
        for (const auto& p : set->records)
            seen[p.track_id].emplace_back(int(i), vector2<double>(p.coord[0], p.coord[1]));
    }
    uint64_t good = 0, total = 0;
    for (const auto& [track, list] : seen) {
        if (list.size() < 2) continue;
        // The first observation fixes the ground point and the others are measured against it, so
        // a track of n observations adds n - 1 to total. If the first one is wrong, the rest of
        // its track counts as bad too.
        const vector3<double> X = s.groundPoint(list[0].first, list[0].second.x, list[0].second.y);
        for (std::size_t k = 1; k < list.size(); ++k) {
            const vector2<double> q = s.project(list[k].first, X);
            ++total;
            // Three pixels are about 0.17 m on the ground at 30 m height and focal length 520.
            if (std::hypot(q.x - list[k].second.x, q.y - list[k].second.y) < 3.0) ++good;
        }
    }
    // Without any track of two observations the result is 0, so an empty outcome fails the
    // caller's limit instead of passing it.
    return total ? double(good) / double(total) : 0.0;
}

struct RunCase {
    const char* name;
    bool generic;
    bool guided;
    int32_t tiepointLimit;
    bool filter;
    int32_t referenceMode;  // -1: all pairs
};

}  // namespace

// The cases share one frame and run in order. The resumed run at the end builds on the tie points
// left by the last case, so that case must not be followed by a clear.
TEST(MatchingRun, TiePointsFromEveryRouteAndResumedRun) {
    MatchingScene& s = scene();
    const RunCase cases[] = {
        {"all pairs", false, false, 0, false, -1},
        {"generic preselection", true, false, 0, false, -1},
        {"guided, filtered, thinned", false, true, 300, true, -1},
        {"sequential reference", false, false, 0, false, 2},
        {"source reference without locations", true, false, 0, false, 0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to start from nothing, because it expects the line "points detected in",
        // which a resumed run does not print.
        s.frame->clearTiePoints();
        MatchingSettings settings;
        settings.keypointLimit = 4000;
        settings.genericPreselection = c.generic;
        settings.guidedMatching = c.guided;
        settings.keypointLimitPerMpx = c.guided ? 8000 : 0;
        settings.tiepointLimit = c.tiepointLimit;
        settings.filterMatches = c.filter;
        PairPreselection preselection;
        // Mode 0 is a real reference mode, so the test is for >= 0; only -1 switches the reference
        // route off.
        preselection.reference = c.referenceMode >= 0;
        preselection.referenceMode = c.referenceMode;
        preselection.referenceNeighbors = 3;
        const auto items = cameraItems(*s.frame);
        ASSERT_EQ(items.size(), 6u);
        ProgressCallback progress;
        testing::internal::CaptureStdout();
        const auto tp = matchPhotos(s.frame, settings, items, preselection, progress);
        const std::string out = testing::internal::GetCapturedStdout();
        for (const char* line : {"points detected in ", "matches combined in ", "finished matching in ",
                                 "generated "})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        ASSERT_TRUE(tp);
        // Compares pointers: the run must store in the frame the very object it returns.
        EXPECT_EQ(s.frame->tiePoints(), tp);
        const auto tracks = tp->tracks();
        ASSERT_TRUE(tracks);
        EXPECT_GT(tracks->trackCount(), 300u);
        EXPECT_EQ(tracks->colors.channels, 3u);
        EXPECT_EQ(tracks->colors.count(), tracks->trackCount());
        // The texture is grey-brown: no track comes out black, as it would without colour sampling.
        uint64_t coloured = 0;
        for (uint64_t t = 0; t < tracks->trackCount(); ++t) coloured += tracks->colors.rgb8(t) != 0;
        // The limit uses integer division: with 301 tracks it is 270, so at least 271 must have a
        // colour.
        EXPECT_GT(coloured, tracks->trackCount() * 9 / 10);
        EXPECT_EQ(tp->projectedCameras().size(), 6u);
        const double consistent = trackConsistency(s, *tp);
        std::printf("%-36s %6lu tracks, %5.1f%% of the observations on their track's ground point\n", c.name,
                    (unsigned long)tracks->trackCount(), 100 * consistent);
        EXPECT_GT(consistent, 0.95);
        EXPECT_EQ(descriptorType(*tp), "vector");
        // Only the case with a limit has to report a selection; the other cases are not checked
        // for the absence of that line.
        if (c.tiepointLimit) {
            EXPECT_NE(out.find("selected "), std::string::npos);
        }
        if (c.generic) {
            EXPECT_NE(out.find("pairs selected in"), std::string::npos);
        }
    }

    // A second run finds every item with keypoints and every pair matched: nothing is detected or matched,
    // and the tie points keep their tracks.
    const auto before = s.frame->tiePoints();
    // Kept as a number, so the expected value stays fixed even if the second run were to change
    // the tie point object itself.
    const uint64_t trackCount = before->trackCount();
    MatchingSettings settings;
    settings.keypointLimit = 4000;
    PairPreselection preselection;
    preselection.reference = false;
    ProgressCallback progress;
    const auto items = cameraItems(*s.frame);
    SortedVector store;
    preselectPairs(settings, *s.frame, items, preselection, store);
    // No live pair may be left to match, since the frame already holds the result of the last
    // case.
    EXPECT_EQ(store.liveCount(), 0u);
    testing::internal::CaptureStdout();
    const auto again = matchPhotos(s.frame, settings, items, preselection, progress);
    const std::string out = testing::internal::GetCapturedStdout();
    // The missing line shows that the stored keypoints were used again. The check after it
    // compares the number of tracks, not their contents.
    EXPECT_EQ(out.find("points detected in"), std::string::npos) << out;
    EXPECT_EQ(again->trackCount(), trackCount);
}

TEST(MatchingRun, RefusesTooFewItemsAndOtherDescriptors) {
    MatchingScene& s = scene();
    MatchingSettings settings;
    SortedVector store;
    store.build();
    ProgressCallback progress;
    // Two items in total, but just one of each type, so counting the items alone would not catch
    // this.
    const std::vector<MatchItem> one{{MatchItem::kCamera, s.cameras[0]->key()},
                                     {MatchItem::kPointCloud, 5}};
    testing::internal::CaptureStderr();
    // EXPECT_THROW checks only the type of the exception. The inner handler compares the text and
    // must rethrow, or the macro would report that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                runMatching(settings, *s.frame, one, store, progress);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Not enough items");
                throw;
            }
        },
        std::runtime_error);
    // The exception carries a short text, while the fuller explanation goes to stderr and is
    // checked separately.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("At least two items of same type"), std::string::npos);
}
