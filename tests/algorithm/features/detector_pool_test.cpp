// The detector pool and the per-photo preparation, with fixture cameras: result order and kinds, log lines,
// errors of one photo, masks, film frames, depth, spherical passes and progress.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <regex>

#include "algorithm/features/keypoint_detector_pool.h"
#include "algorithm/features/keypoints.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "feature_fixtures.h"

using namespace feature_fixtures;

namespace {

// Runs the detector pool, whole and photo by photo, on fake cameras and checks the keypoint sets,
// the text printed to stdout and the exceptions. A test takes an image from photos(), wraps it
// with camera(), changes fields of the fake to choose one path, and hands it to detect() or
// detectPhoto(). Two sets come back per photo, one for matching and one for preselection, with
// separate limits. The spherical test also needs a resampler, which it registers and takes away
// again. The last test covers only how workers and threads are shared out.
class RecordingProgress : public ProgressCallback {
public:
    void progress(double percent) const override {
        // The pool may report from several worker threads, and push_back on a shared vector needs
        // the lock. progress() is const in the base class, hence the mutable members.
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(percent);
    }
    mutable std::vector<double> values;
    mutable std::mutex mutex;
};

// Three photos of scikit-image samples, 320 x 240, written once per test program.
const std::vector<any_image>& photos() {
    // The lambda runs on the first call only, so the reference script is started three times in
    // all, however many tests ask for photos. Only the unwarped first photo of a pair is loaded;
    // the angle of 0.2 affects just the second one.
    static const std::vector<any_image> images = [] {
        static testing_support::TempDir dir;
        std::vector<any_image> out;
        for (const char* source : {"astronaut", "coffee", "rocket"})
            out.push_back(loadPhoto(makeWarpedPair(dir, source, 320, 240, 0.2, 1.0, 0.0).first));
        return out;
    }();
    return images;
}

// Returns the concrete fake rather than the interface, so that a test can still change its fields
// before the pool sees it. Calibration type 1 agrees with the fake's default type_; a test that
// changes one has to change the other.
std::shared_ptr<FakeCamera> camera(int key, const any_image& photo) {
    auto c = std::make_shared<FakeCamera>();
    c->key_ = key;
    c->photo_ = photo;
    c->calibration_ = Calibration(1, photo.width, photo.height);
    return c;
}

// The limits are kept small and different, 400 against 50, so that a mix-up of the matching set
// and the preselection set shows up in the counts.
KeypointDetectorSettings settings(bool binary) {
    KeypointDetectorSettings s;
    s.binary_features = binary;
    s.keypoint_limit = 400;
    s.preselection_limit = 50;
    return s;
}

TEST(DetectorPool, DetectsEveryCameraInOrder) {
    for (const bool binary : {true, false}) {
        KeypointDetectorPool pool;
        pool.settings = settings(binary);
        std::vector<std::shared_ptr<DetectionCamera>> cameras;
        // Keys start at 10 while the positions are 0 to 2, so a log line that printed the index
        // instead of the key would not be found below.
        for (int i = 0; i < 3; ++i) cameras.push_back(camera(10 + i, photos()[size_t(i)]));
        std::vector<std::shared_ptr<Keypoints>> keypoints, preselection;
        RecordingProgress progress;
        testing::internal::CaptureStdout();
        pool.detect(cameras, keypoints, preselection, progress);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(keypoints.size(), 3u);
        ASSERT_EQ(preselection.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            // Position i of the output must belong to camera i, whatever order the workers finish
            // in.
            const Keypoints& set = *keypoints[size_t(i)];
            EXPECT_EQ(set.dimension, binary ? 63u : 128u);
            EXPECT_EQ(set.distanceType, binary ? 1 : 0);
            EXPECT_EQ(set.width, 320u);
            EXPECT_GT(set.points.size(), 50u);
            EXPECT_LE(set.points.size(), 400u);
            // The colour image holds one column per keypoint, so its width has to follow the
            // number of points left after the limit.
            EXPECT_EQ(set.colors.width, set.points.size());
            EXPECT_LE(preselection[size_t(i)]->points.size(), 50u);
            EXPECT_GT(preselection[size_t(i)]->points.size(), 10u);
            const std::string line = "[CPU] photo " + std::to_string(10 + i) + ": " + std::to_string(set.points.size()) + " points\n";
            // Searched for rather than compared whole, because the lines of all three photos share
            // one log.
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        ASSERT_FALSE(progress.values.empty());
        EXPECT_NEAR(progress.values.back(), 100.0, 1e-9);
    }
}

TEST(DetectorPool, FirstErrorIsRethrownAfterTheOthersStop) {
    KeypointDetectorPool pool;
    pool.settings = settings(true);
    auto broken = camera(2, photos()[1]);
    // hasPhoto() of the fake stays true with this flag, so the camera passes the null checks and
    // fails only when loadPhoto() is called.
    broken->photoError_ = true;
    std::vector<std::shared_ptr<DetectionCamera>> cameras{camera(1, photos()[0]), broken, camera(3, photos()[2])};
    std::vector<std::shared_ptr<Keypoints>> keypoints, preselection;
    testing::internal::CaptureStdout();
    EXPECT_THROW(
        {
            try {
                pool.detect(cameras, keypoints, preselection, ProgressCallback());
            } catch (const std::runtime_error& e) {
                // The message is checked inside and the exception thrown on, so that EXPECT_THROW
                // still sees its type.
                EXPECT_STREQ(e.what(), "Can't read photo");
                throw;
            }
        },
        std::runtime_error);
    const std::string log = testing::internal::GetCapturedStdout();
    // A failed run hands back no partial result, although photo 1 was already finished and logged.
    EXPECT_TRUE(keypoints.empty());
    EXPECT_NE(log.find("photo 1: "), std::string::npos);
    EXPECT_EQ(log.find("photo 3: "), std::string::npos);  // no photo is taken after the failure

    const struct {
        std::shared_ptr<FakeCamera> camera;
        // Each row takes away one thing a camera must have: the camera itself, its chunk, its
        // sensor or its photo. The last one gets an empty image with photoError_ unset, which
        // makes hasPhoto() false.
        const char* message;
    } missing[] = {{nullptr, "Null camera"},
                   {[] { auto c = camera(4, photos()[0]); c->chunk_ = false; return c; }(), "Null chunk"},
                   {[] { auto c = camera(4, photos()[0]); c->sensor_ = false; return c; }(), "Null sensor"},
                   {[] { auto c = camera(4, any_image()); return c; }(), "Null photo"}};
    for (const auto& m : missing) {
        KeypointDetector detector(pool.settings);
        Keypoints a, b;
        try {
            // These errors come as permanent_error, unlike the read failure above, which the fake
            // throws as a plain runtime_error. Another exception type would pass this handler and
            // fail the test.
            pool.detectPhoto(detector, m.camera, a, b);
            ADD_FAILURE() << m.message;
        } catch (const permanent_error& e) {
            EXPECT_STREQ(e.what(), m.message);
        }
    }
}

TEST(DetectorPool, GuidedLimitsMasksAndLogLines) {
    KeypointDetectorPool pool;
    pool.settings = settings(true);
    pool.settings.guided_matching = true;
    pool.settings.keypoint_limit_per_mpx = 4000;  // 307 points for 320 x 240
    pool.settings.filter_mask = true;
    auto masked = camera(7, photos()[0]);
    typed_image<uint8_t> mask(320, 240, 1);
    // Zero hides a pixel and 255 keeps it, so only the right half may give points.
    for (uint64_t y = 0; y < 240; ++y)
        for (uint64_t x = 0; x < 320; ++x) mask.at(x, y, 0) = x < 160 ? 0 : 255;
    masked->mask_ = mask;
    KeypointDetector detector(pool.settings);
    Keypoints set0, set1;
    testing::internal::CaptureStdout();
    pool.detectPhoto(detector, masked, set0, set1);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_GT(set0.points.size(), 0u);
    // One pixel of slack at the mask edge, which lies at x = 160.
    for (const KeypointRecord& p : set0.points) EXPECT_GE(p.x, 159.0f);
    // The strong count is min(N, 2000): every point found here, with the limit plus the strong points.
    const std::string n = std::to_string(set0.points.size());
    EXPECT_EQ(log, "[CPU] photo 7: " + n + "[" + n + " strong] points\n");

    pool.settings.target_pixel_count = 1e6;
    auto large = camera(8, photos()[0]);
    large->photo_ = any_image(4000, 3000, 1, DT_UINT8);
    // The fake takes its width and height from photo_, so swapping the image is enough to change
    // the size. 4000 x 3000 is 12 million pixels against a target of one million and gives 3; 600
    // x 800 is 480,000, already below the target, and gives 0.
    EXPECT_EQ(pool.photoDownscale(large), 3);
    large->photo_ = any_image(600, 800, 1, DT_UINT8);
    EXPECT_EQ(pool.photoDownscale(large), 0);
}

TEST(DetectorPool, FilmFrameAndDepthRestrictThePoints) {
    KeypointDetectorPool pool;
    pool.settings = settings(false);
    // Fiducials spanning film coordinates 100..220 x 60..180, mapped 1:1 into the photo.
    auto film = camera(5, photos()[1]);
    // This flag drives both isFilmCamera() and hasFilmTransform() of the fake; the transform
    // itself stays the identity, so film coordinates are photo pixels.
    film->film_ = true;
    film->fiducials_ = bbox2<double>(100, 60, 220, 180);
    KeypointDetector detector(pool.settings);
    Keypoints set0, set1;
    testing::internal::CaptureStdout();
    pool.detectPhoto(detector, film, set0, set1);
    ASSERT_GT(set0.points.size(), 0u);
    for (const KeypointRecord& p : set0.points) {
        // The box of the fiducials widened by one pixel on each side.
        EXPECT_GE(p.x, 99.0f);
        EXPECT_LE(p.x, 221.0f);
        EXPECT_GE(p.y, 59.0f);
        EXPECT_LE(p.y, 181.0f);
    }
    // Depth only on the lower half: the matching set keeps the points there, with their depth.
    auto depth = camera(6, photos()[1]);
    typed_image<float> d(160, 120, 1);
    for (uint64_t y = 0; y < 120; ++y)
        for (uint64_t x = 0; x < 160; ++x) d.at(x, y, 0) = y < 60 ? 0.0f : 2.5f;
    depth->depth_ = d;
    Keypoints with0, with1;
    pool.detectPhoto(detector, depth, with0, with1);
    // All zero: no matching point survives; the preselection set is left alone.
    auto empty = camera(9, photos()[1]);
    typed_image<float> zero(160, 120, 1);
    std::memset(zero.data, 0, 160 * 120 * 4);
    // The fake reports a depth sensor as soon as depth_ is not empty, so an image full of zeros
    // still takes the depth path instead of counting as no depth at all.
    empty->depth_ = zero;
    Keypoints none0, none1;
    pool.detectPhoto(detector, empty, none0, none1);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(with0.points.size(), 0u);
    EXPECT_TRUE(with0.hasZ);
    for (const KeypointRecord& p : with0.points) {
        EXPECT_GE(p.y, 122.0f);  // clear of the band next to the missing depths
        // Exact equality works because the depth is the same 2.5 over the whole valid half, so
        // neighbouring samples cannot pull it away.
        EXPECT_EQ(p.z, 2.5f);
    }
    EXPECT_TRUE(none0.points.empty());
    // The set is marked as having depth even when no point is left in it.
    EXPECT_TRUE(none0.hasZ);
    EXPECT_FALSE(none1.points.empty());
}

// Resamples by casting each target pixel's ray into the source and taking the nearest source pixel.
class NearestResampler : public CameraResampler {
public:
    any_image resample(const any_image& photo, const Calibration& source, const matrix3x3<double>& R,
                       const Calibration& target) const override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only photo passes are recorded here, not mask passes, so the length of targets is the
        // number of detection passes.
        targets.push_back(target);
        return warp(photo, source, R, target);
    }
    any_image resampleMask(const any_image& mask, const Calibration& source, const matrix3x3<double>& R,
                           const Calibration& target) const override {
        // A camera without a mask has to stay without one; an empty image is passed on as empty.
        return mask.empty() ? any_image() : warp(mask, source, R, target);
    }
    static any_image warp(const any_image& photo, const Calibration& source, const matrix3x3<double>& R,
                          const Calibration& target) {
        any_image out(target.width, target.height, photo.channels, DT_UINT8);
        out.setLayout(photo.layout());
        // For a rotation the transpose is the inverse. R turns source rays into the target's
        // frame, so back takes a target ray to the source.
        const matrix3x3<double> back = R.transposed();
        for (uint64_t y = 0; y < target.height; ++y)
            for (uint64_t x = 0; x < target.width; ++x) {
                // Samples are one byte each, so a pixel starts x * channels bytes into its row.
                // The copy below relies on the source being 8-bit too.
                uint8_t* px = static_cast<uint8_t*>(out.rowAddress(y)) + x * photo.channels;
                // Cleared first, so that a pixel whose ray misses the source stays black when the
                // loop skips it.
                std::memset(px, 0, photo.channels);
                vector3<double> ray;
                vector2<double> at;
                // Pixel centres lie at half coordinates: pixel 0 is sampled at 0.5.
                if (!target.unproject(vector2<double>(x + 0.5, y + 0.5), ray) || !source.project(back * ray, at)) continue;
                // floor and not a plain cast: -0.3 becomes -1 and is rejected below, while a cast
                // would turn it into column 0.
                const int64_t sx = int64_t(std::floor(at.x)), sy = int64_t(std::floor(at.y));
                if (sx < 0 || sy < 0 || sx >= int64_t(photo.width) || sy >= int64_t(photo.height)) continue;
                std::memcpy(px, static_cast<const uint8_t*>(photo.rowAddress(uint64_t(sy))) + uint64_t(sx) * photo.channels,
                            photo.channels);
            }
        return out;
    }
    mutable std::vector<Calibration> targets;
    mutable std::mutex mutex;
};

TEST(DetectorPool, SphericalPhotosRunABandAndTwoPolePasses) {
    KeypointDetectorPool pool;
    pool.settings = settings(true);
    pool.settings.keypoint_limit = 900;
    pool.settings.preselection_limit = 100;
    auto sphere = camera(11, photos()[0]);
    sphere->type_ = 4;
    // The sensor type and the calibration are read through separate methods, so both are set to 4.
    sphere->calibration_ = Calibration(4, 320, 240);
    KeypointDetector detector(pool.settings);
    Keypoints set0, set1;
    setCameraResampler(nullptr);
    // Without a registered resampler a spherical photo cannot be processed and throws.
    EXPECT_THROW(pool.detectPhoto(detector, sphere, set0, set1), std::runtime_error);
    auto resampler = std::make_shared<NearestResampler>();
    setCameraResampler(resampler);
    testing::internal::CaptureStdout();
    pool.detectPhoto(detector, sphere, set0, set1);
    testing::internal::GetCapturedStdout();
    // Cleared so that later tests start without a resampler. The local pointer keeps the object
    // alive for the checks below.
    setCameraResampler(nullptr);
    ASSERT_EQ(resampler->targets.size(), 3u);
    EXPECT_EQ(resampler->targets[0].type, 6);
    EXPECT_EQ(resampler->targets[0].width, 320u);
    // 320 pixels around the full circle are 320 / 2π = 50.93 pixels per radian; twice that is
    // 101.86, cut to 101, plus 4 gives a side of 105.
    const uint64_t S = uint64_t(std::trunc(2 * 320 / 6.283185307179586)) + 4;
    EXPECT_EQ(resampler->targets[1].type, 0);
    EXPECT_EQ(resampler->targets[1].width, S);
    EXPECT_EQ(resampler->targets[2].height, S);
    // Limits 600 + 2 x 150 for the matching set, 3 x 100 preselection points of which 200 + 2 x 50.
    EXPECT_GT(set0.points.size(), 0u);
    EXPECT_LE(set0.points.size(), 900u);
    EXPECT_LE(set1.points.size(), 300u);
    // The points must be back in the frame of the spherical photo, not in that of the pass which
    // found them.
    for (const KeypointRecord& p : set0.points) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LT(p.x, 320.0f);
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LT(p.y, 240.0f);
    }
}

}  // namespace

namespace {

TEST(WorkerLayout, ProcessorBesideTheDevices) {
    // The second argument is the number of cores each device takes, the third the number of
    // devices. With no core left the processor gets no worker, and the two workers are the
    // devices.
    WorkerLayout l = workerLayout(true, 4, 2, 8);  // 8 - 4 x 2 cores left: none
    EXPECT_EQ(l.workers, 2);
    EXPECT_FALSE(l.cpuWorker);
    l = workerLayout(true, 3, 2, 8);
    // 8 - 3 x 2 leaves two cores, so a processor worker with two threads joins the two devices.
    EXPECT_EQ(l.workers, 3);
    EXPECT_TRUE(l.cpuWorker);
    EXPECT_EQ(l.cpuThreads, 2);
    // 16 - 2 x 2 = 12 cores remain for the processor.
    EXPECT_EQ(workerLayout(true, 2, 2, 16).cpuThreads, 12);
    l = workerLayout(false, 2, 0, 16);  // no device: the processor works all the same, with the default team
    EXPECT_EQ(l.workers, 1);
    EXPECT_TRUE(l.cpuWorker);
    EXPECT_EQ(l.cpuThreads, 0);
    // With a device present and the processor not asked for, the spare cores stay unused.
    EXPECT_FALSE(workerLayout(false, 2, 1, 16).cpuWorker);
}

}  // namespace
