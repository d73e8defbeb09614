// Chunk alignment by tie points: two chunks of one rendered photo set, the second in its own frame (a
// similarity away). Only cross-chunk pairs are matched; the second chunk's new matrix brings its cameras onto
// the first chunk's, and the reference chunk keeps its placement.

#include <gtest/gtest.h>

#include <cmath>

#include "algorithm/matching/chunk_alignment.h"
#include "core/progress_callback.h"
#include "document/transform.h"
#include "matching_scene.h"

using namespace matching_test;

namespace {

vector3<double> apply(const matrix4x4<double>& T, const vector3<double>& p) {
    double out[4];
    for (std::size_t r = 0; r < 4; ++r) out[r] = T(r, 0) * p[0] + T(r, 1) * p[1] + T(r, 2) * p[2] + T(r, 3);
    return vector3<double>(out[0] / out[3], out[1] / out[3], out[2] / out[3]);
}

// The merging a project task does, reduced to what alignment reads: sensors, cameras with pose and photo,
// frames; new keys in the target.
void appendChunk(Chunk& target, Chunk& source, ChunkAppendResult& result) {
    std::map<Object::key_t, std::shared_ptr<Sensor>> sensors;
    for (const auto& sensor : source.sensorList()) sensors[sensor->key()] = target.addSensor(sensor);
    while (target.frameCount() < source.frameCount()) target.addFrame();
    for (const auto& camera : source.cameras()) {
        const auto copy = target.addCamera(camera);
        if (camera->sensor()) copy->setSensor(sensors.at(camera->sensor()->key()));
        if (camera->isAligned(false)) copy->setTransform(camera->transform());
        for (std::size_t f = 0; f < source.frameCount(); ++f)
            if (const auto photo = source.frameAt(f)->camera(camera->key()))
                target.frameAt(f)->camera(copy->key())->setPhoto(photo->photo());
        result.cameras[int32_t(copy->key())] = int32_t(camera->key());
    }
}

struct AppenderScope {
    AppenderScope() { setChunkAppender(appendChunk); }
    ~AppenderScope() { setChunkAppender(nullptr); }
};

// Photos 0-4 in chunk A in world coordinates, photos 3-7 in chunk B in coordinates G x world.
struct TwoChunks {
    MatchingScene scene{8};
    std::shared_ptr<Chunk> a = chunkOf({0, 1, 2, 3, 4}, matrix4x4<double>::identity(), 1);
    matrix4x4<double> G = similarity();
    std::shared_ptr<Chunk> b = chunkOf({3, 4, 5, 6, 7}, G, 2);

    static matrix4x4<double> similarity() {
        const double s = 0.5, c = std::cos(0.7), n = std::sin(0.7);
        matrix4x4<double> g = matrix4x4<double>::identity();
        g(0, 0) = s * c, g(0, 1) = -s * n, g(1, 0) = s * n, g(1, 1) = s * c, g(2, 2) = s;
        g(0, 3) = 40, g(1, 3) = -12, g(2, 3) = 3;
        return g;
    }

    std::shared_ptr<Chunk> chunkOf(const std::vector<int>& photos, const matrix4x4<double>& g, int key) {
        auto chunk = std::make_shared<Chunk>(std::weak_ptr<Workspace>(), key);
        const auto frame = chunk->addFrame();
        const auto sensor = chunk->addSensor(scene.sensor);
        const double s = std::cbrt(g(0, 0) * (g(1, 1) * g(2, 2) - g(1, 2) * g(2, 1)) -
                                   g(0, 1) * (g(1, 0) * g(2, 2) - g(1, 2) * g(2, 0)) +
                                   g(0, 2) * (g(1, 0) * g(2, 1) - g(1, 1) * g(2, 0)));
        for (const int i : photos) {
            const auto base = chunk->addCamera();
            base->setSensor(sensor);
            base->setLabel("IMG_" + std::to_string(i));
            const ScenePose& pose = scene.poses[std::size_t(i)];
            const vector3<double> centre = apply(g, pose.centre);
            matrix4x4<double> m = matrix4x4<double>::identity();
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t c = 0; c < 3; ++c) {
                    double v = 0;
                    for (std::size_t k = 0; k < 3; ++k) v += g(r, k) / s * pose.R(c, k);
                    m(r, c) = v;
                }
                m(r, 3) = centre[r];
            }
            base->setTransform(m);
            frame->camera(base->key())->setPhoto(scene.cameras[std::size_t(i)]->photo());
        }
        return chunk;
    }
};

}  // namespace

TEST(ChunkTiePointAlignment, CrossChunkTiePointsPlaceTheSecondChunk) {
    AppenderScope appender;
    TwoChunks s;
    // The reference chunk's own placement: a scale and a shift; it must keep it, and B must follow it.
    matrix4x4<double> M = matrix4x4<double>::identity();
    M(0, 0) = M(1, 1) = M(2, 2) = 2;
    M(0, 3) = 100;
    Transform placement;
    placement.setMatrix(M);
    s.a->setTransform(placement);

    ChunkAlignmentRequest request;
    request.reference = s.a;
    request.keypointLimit = 4000;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    alignChunksByTiePoints(request, {s.a, s.b}, progress);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("selected 10 images for matching (5, 5)"), std::string::npos) << out;
    ASSERT_EQ(request.transforms.size(), 2u) << out;
    for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(request.transforms.at(1).m[k], M.m[k], 1e-9);
    const matrix4x4<double>& T = request.transforms.at(2);
    double worst = 0;
    for (const auto& camera : s.b->cameras()) {
        const int i = std::stoi(camera->label().substr(4));
        const vector3<double> truth = apply(M, s.scene.poses[std::size_t(i)].centre);
        const vector3<double> placed = apply(T, camera->center());
        worst = std::max(worst, std::hypot(placed[0] - truth[0], placed[1] - truth[1], placed[2] - truth[2]));
    }
    // The scene spans about 15 m, 30 m in the reference chunk's world.
    EXPECT_LT(worst, 0.15) << out;
    // Matching happened in a chunk of its own: the source chunks gained no tie points.
    EXPECT_FALSE(s.a->frameAt(0)->tiePoints());
    EXPECT_FALSE(s.b->frameAt(0)->tiePoints());
}

TEST(ChunkTiePointAlignment, NeedsAnInstalledChunkMerger) {
    const auto a = Chunk::createDetached(), b = Chunk::createDetached();
    ChunkAlignmentRequest request;
    ProgressCallback progress;
    try {
        alignChunksByTiePoints(request, {a, b}, progress);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Chunk merging is not available");
    }
    EXPECT_TRUE(request.transforms.empty());
}

TEST(ChunkTiePointAlignment, OneChunkHasNoCandidatesAndKeepsItsPlace) {
    // Pairs inside a chunk are never matched: with one chunk nothing is, and it is its own reference.
    AppenderScope appender;
    MatchingScene scene(3);
    // Only aligned cameras take part.
    for (const auto& camera : scene.chunk->cameras()) {
        matrix4x4<double> pose = matrix4x4<double>::identity();
        pose(0, 3) = double(camera->key());
        camera->setTransform(pose);
    }
    ChunkAlignmentRequest request;
    request.reference = scene.chunk;
    request.keypointLimit = 500;
    request.transforms[77] = matrix4x4<double>::identity();
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    alignChunksByTiePoints(request, {scene.chunk}, progress);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("selected 3 images for matching (3)"), std::string::npos) << out;
    EXPECT_NE(out.find("generated 0 tie points"), std::string::npos) << out;
    ASSERT_EQ(request.transforms.size(), 2u);
    const matrix4x4<double>& T = request.transforms.at(int(scene.chunk->key()));
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(T(r, c), r == c ? 1.0 : 0.0);
}
