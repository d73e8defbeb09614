/*
 * Checks merging, splitting, joining, aligning and expanding of blocks by comparing record counts,
 * indices and coordinates with values worked out by hand or by an independent fit. Some tests
 * build a bare block with imageBlock and addTracks, so that single fields can be altered freely;
 * others load one from a Scene, where chunk keys matter. The recurring concern is that records
 * refer to each other by index, and each operation that appends, folds or removes records must
 * keep those indices pointing at the right entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm/sfm/chunk/chunk_scene.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "algorithm/sfm/component_ops.h"
#include "core/exceptions.h"
#include "support/test_support.h"

using chunk_scene::Scene;

namespace {

// Loads just the listed cameras, given by their position in the scene, by selecting the pair of 6
// and the camera's key for each. Two calls with overlapping lists give blocks that share chunk
// ids, which the merge test needs. Tie points are not loaded.
SFM::Block loadCameras(Scene& scene, const std::vector<int>& cameras) {
    SFM::ObjectSelection selection;
    for (int c : cameras) selection.emplace(6, scene.cameras[c]->key());
    SFM::Block block;
    SFM::loadObjects(block, *scene.chunk, selection, SFM::Params());
    return block;
}

// n images of n aligned cameras on enabled sensors (one per image), in component 0.
SFM::Block imageBlock(size_t n) {
    // Station, sensor, camera, image and id entry i all belong together, so a test can redirect a
    // single index and know what it breaks away from. The member set of component 0 stays empty;
    // tests that need it fill it themselves.
    SFM::Block block;
    block.components.resize(1);
    block.components[0].key = 0;
    for (size_t i = 0; i < n; ++i) {
        SFM::Sensor sensor;
        sensor.enabled = 1;
        sensor.idIndex = int32_t(i);
        block.sensors.push_back(sensor);
        block.sensorIds.push_back({20, int32_t(i)});
        SFM::Station station;
        station.positioned = 1;
        block.stations.push_back(station);
        SFM::Camera camera;
        camera.aligned = 1;
        camera.componentIndex = 0;
        camera.stationIndex = uint32_t(i);
        camera.idIndex = uint32_t(i);
        block.cameras.push_back(camera);
        block.cameraIds.push_back({6, int32_t(i)});
        SFM::Image image;
        image.cameraIndex = image.sensorIndex = image.idIndex = uint32_t(i);
        block.images.push_back(image);
        block.imageIds.push_back({6, int32_t(i)});
    }
    return block;
}

// Valid points of component 0 on tracks seen by each listed image set.
void addTracks(SFM::Block& block, const std::vector<std::vector<uint32_t>>& tracks) {
    std::vector<SFM::Projection> batch;
    for (size_t t = 0; t < tracks.size(); ++t)
        for (uint32_t image : tracks[t]) {
            SFM::Projection p;
            p.imageIndex = image;
            p.trackIndex = uint32_t(t);
            batch.push_back(p);
        }
    // The tracks are built here from the whole batch, so the loop below must come after it: it
    // makes one point for each resulting track.
    block.addProjections(batch, {});
    for (uint32_t t = 0; t < block.tracks.size(); ++t) {
        SFM::Point p;
        p.trackIndex = t;
        p.componentIndex = 0;
        p.flags = SFM::Point::kValid;
        block.points.push_back(p);
    }
}

}  // namespace

TEST(ComponentOps, MergeBlockReconcilesChunkIds) {
    Scene scene(3, 0);
    SFM::Block block = loadCameras(scene, {0, 1});
    const SFM::Block same = loadCameras(scene, {0, 1});
    // Merging a block with the same two cameras doubles the records but not the id tables: there
    // are four cameras afterwards and still two camera ids.
    SFM::mergeBlock(block, same, matrix4x4<double>::identity());
    EXPECT_EQ(block.cameraIds.size(), 2u);
    EXPECT_EQ(block.imageIds.size(), 2u);
    EXPECT_EQ(block.sensorIds.size(), 1u);
    // Camera record 3 is the second camera of the appended block, so it must share the id of
    // record 1. Likewise both sensor records refer to the single sensor id 0.
    EXPECT_EQ(block.cameras[3].idIndex, block.cameras[1].idIndex);
    EXPECT_EQ(block.sensors[1].idIndex, 0);

    const SFM::Block other = loadCameras(scene, {1, 2});
    // The appended cameras become records 4 and 5. The first is already known as id 1, while the
    // second is new and gets id 2.
    SFM::mergeBlock(block, other, matrix4x4<double>::identity());
    ASSERT_EQ(block.cameraIds.size(), 3u);
    EXPECT_EQ(block.cameraIds[2].key, scene.cameras[2]->key());
    EXPECT_EQ(block.cameras[5].idIndex, 2u);
    EXPECT_EQ(block.images[5].cameraIndex, 5u);
    // Membership trees are re-pointed into this block's camera ids.
    EXPECT_EQ(block.components[2].members, (std::set<uint32_t>{1, 2}));
}

TEST(ComponentOps, ComponentKeysFoldsAndResets) {
    SFM::Block block = imageBlock(3);
    block.components.resize(3);
    for (auto& c : block.components) c.key = 7;
    // The first component with a key keeps it, and later ones with the same key fall back to -1,
    // which saveChunk replaces with a new chunk key.
    SFM::uniqueComponentKeys(block);
    EXPECT_EQ(block.components[0].key, 7);
    EXPECT_EQ(block.components[1].key, -1);
    EXPECT_EQ(block.components[2].key, -1);

    block.components[0].members = {0};
    block.components[1].members = {1};
    block.components[2].members = {2};
    block.components[2].locked = 1;
    block.components[2].hasScale = 1;
    block.components[2].scale = 2.5;
    // The component index of each camera has to agree with the member sets above, since both
    // describe the same membership. Camera 0 is already in component 0.
    block.cameras[1].componentIndex = 1;
    block.cameras[2].componentIndex = 2;
    // Folding keeps the key of the first component but takes over the lock and the scale 2.5,
    // which just the third one had. The former member sets survive as one group each, and the
    // direct member set ends up empty.
    SFM::mergeComponents(block);
    ASSERT_EQ(block.components.size(), 1u);
    EXPECT_EQ(block.components[0].key, 7);
    EXPECT_TRUE(block.components[0].locked);
    EXPECT_EQ(block.components[0].scale, 2.5);
    EXPECT_TRUE(block.components[0].members.empty());
    ASSERT_EQ(block.components[0].groups.size(), 3u);
    EXPECT_EQ(block.components[0].groups[2].members, (std::set<uint32_t>{2}));
    EXPECT_EQ(block.cameras[2].componentIndex, 0u);

    // Resetting flattens the three groups back into one member set, drops the key and takes the
    // alignment from cameras and stations.
    SFM::resetComponents(block);
    ASSERT_EQ(block.components.size(), 1u);
    EXPECT_EQ(block.components[0].key, -1);
    EXPECT_EQ(block.components[0].members, (std::set<uint32_t>{0, 1, 2}));
    EXPECT_FALSE(block.cameras[0].aligned);
    EXPECT_FALSE(block.stations[2].positioned);
}

TEST(ComponentOps, AppendBlockCarriesRecordsThroughTheSimilarity) {
    SFM::Block block = imageBlock(1);
    block.stations[0].position = {1, 1, 1};
    SFM::Block other = imageBlock(1);
    other.stations[0].position = {1, 2, 3};
    other.sensors[0].offsetLocation = {0.5, 0, 0};
    matrix4x4<double> T = matrix4x4<double>::identity();
    // A pure scaling by 2, so that expected values follow by doubling: z of 3 becomes 6 and the
    // sensor offset of 0.5 becomes 1.
    T(0, 0) = T(1, 1) = T(2, 2) = 2;
    // The first append works on a copy, because the second one has to start from the unmerged
    // block.
    SFM::Block plain = block;
    SFM::appendBlock(plain, other, T);
    EXPECT_EQ(plain.stations[1].position.z, 6.0);
    EXPECT_EQ(plain.sensors[1].offsetLocation.x, 1.0);
    // Appended records shift their indices by the number of records already present, here one.
    EXPECT_EQ(plain.cameras[1].stationIndex, 1u);
    EXPECT_EQ(plain.images[1].sensorIndex, 1u);
    // A depth sensor fixes the metric scale: the appended part returns to its units.
    other.sensors[0].hasDepth = 1;
    // The whole result is divided by the factor 2 again. The appended z goes from 3 to 6 and back
    // to 3, while the block's own x of 1 shrinks to 0.5.
    SFM::appendBlock(block, other, T);
    EXPECT_EQ(block.stations[1].position.z, 3.0);
    EXPECT_EQ(block.stations[0].position.x, 0.5);
}

TEST(ComponentOps, CameraPairOverlapsMeetTheirThresholds) {
    struct Case {
        size_t shared;
        bool depth;
        int64_t expected;  // 0: no entry
    };
    // The cases sit on both sides of each limit: without depth 4 shared points are too few and 5
    // suffice, with depth 2 are too few and 3 suffice.
    for (const Case c : {Case{4, false, 0}, Case{5, false, 5}, Case{3, true, 3}, Case{2, true, 0}}) {
        SCOPED_TRACE(std::to_string(c.shared) + (c.depth ? " with depth" : ""));
        SFM::Block block = imageBlock(3);
        // Sensor 0 has no depth in either case, so depth on one side of the pair is enough to
        // lower the limit.
        block.sensors[1].hasDepth = block.sensors[2].hasDepth = c.depth;
        // Images 1 and 2 belong to one camera (a rig): their pair never is a camera pair.
        block.images[2].cameraIndex = 1;
        // As many identical tracks as there are shared points, each seen by all three images.
        std::vector<std::vector<uint32_t>> tracks(c.shared, {0, 1, 2});
        addTracks(block, tracks);
        SFM::OverlapMap cameras;
        SFM::cameraPairOverlaps(block, cameras);
        const auto found = cameras.find({0, 1});
        if (c.expected == 0) {
            EXPECT_TRUE(cameras.empty());
        } else {
            ASSERT_NE(found, cameras.end());
            // Two image pairs map to camera pair (0, 1) and add up.
            EXPECT_EQ(found->second, 2 * c.expected);
            EXPECT_EQ(cameras.size(), 1u);
        }
    }
    SFM::Block block = imageBlock(2);
    addTracks(block, {{0, 1}});
    // The index is spoiled after addTracks, so the projections were built from valid data. With
    // two images the valid indices are 0 and 1, and 2 is the first one out of range.
    block.projections[1].imageIndex = 2;  // the image count
    SFM::OverlapMap map;
    try {
        SFM::cameraPairOverlaps(block, map);
        ADD_FAILURE() << "no failure";
    } catch (const memory_failure& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(" 1668 2 2\""), std::string::npos) << text;
        // The tail is 19 characters long, so this compares exactly the end of the message.
        EXPECT_EQ(text.substr(text.size() - 19), " failed at line 265") << text;
    }
}

TEST(ComponentOps, CalibrationsAgreeFollowsTheFocalLengths) {
    struct Case {
        const char* name;
        double fa, fb;
        uint32_t photoMask;  // of both
        bool alignedB;  // an unaligned camera's sensor took no part either
        bool expected;
    };
    const Case cases[] = {
        {"within a factor of two", 1000, 1500, 0, true, true},
        {"far apart", 1000, 5000, 0, true, false},
        {"per-image focal length", 1000, 5000, 1, true, true},
        {"no aligned image in b", 1000, 5000, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SFM::Block a = imageBlock(1), b = imageBlock(1);
        a.sensors[0].calibration.f = c.fa;
        b.sensors[0].calibration.f = c.fb;
        a.sensors[0].photoMask = b.sensors[0].photoMask = c.photoMask;
        // Both flags change together: an unaligned camera leaves its sensor disabled too, and then
        // a focal length of 5000 against 1000 has no say.
        b.cameras[0].aligned = b.sensors[0].enabled = c.alignedB;
        EXPECT_EQ(SFM::calibrationsAgree(a, b), c.expected);
    }
    // More than half of b's aligned images deviate from the common focal length, which a's twenty images
    // dominate: b fails although a agrees.
    SFM::Block a = imageBlock(20), b = imageBlock(3);
    // All twenty images use one sensor, so its focal length of 1000 counts twenty times in the
    // common value.
    for (SFM::Image& image : a.images) image.sensorIndex = 0;
    a.sensors[0].calibration.f = 1000;
    for (size_t i = 0; i < 3; ++i) {
        // Two of b's three images are at 9000 against a common value near 1000, which is more than
        // half.
        b.sensors[i].calibration.f = i == 0 ? 1000 : 9000;
        b.sensors[i].idIndex = 0;  // one chunk sensor in b, estimated three times
    }
    b.sensorIds = {{20, 0}};
    EXPECT_FALSE(SFM::calibrationsAgree(a, b));
    // With 1800 the ratio to 1000 is 1.8, within the factor of two, so the same two images no
    // longer count as deviating.
    b.sensors[1].calibration.f = b.sensors[2].calibration.f = 1800;
    EXPECT_TRUE(SFM::calibrationsAgree(a, b));
    SFM::Block none = imageBlock(1);
    none.cameras[0].aligned = 0;
    // Without a single aligned image there is nothing to contradict, and the answer is true.
    EXPECT_TRUE(SFM::calibrationsAgree(none, none));
}

// The similarity from the common points matches an independent Umeyama fit, after five refining rounds.
TEST(ComponentOps, AlignGroupRecoversTheSimilarity) {
    SFM::Block self = imageBlock(1), other = imageBlock(1);
    std::vector<uint32_t> tracks;
    const double angle = 0.3, s = 1.7;
    const vector3<double> t{4, -2, 0.5};
    std::vector<double> data;
    for (uint32_t i = 0; i < 20; ++i) {
        const vector3<double> P{std::sin(1.3 * i) * 3, std::cos(0.7 * i) * 2, 0.25 * i};
        // Q is P turned by the angle about z, scaled by s and shifted by t, plus disturbances of
        // at most 1e-3 per axis. These come from sines and cosines rather than random numbers, so
        // each run sees the same data.
        const vector3<double> Q{s * (std::cos(angle) * P.x - std::sin(angle) * P.y) + t.x + 1e-3 * std::sin(5.0 * i),
                                s * (std::sin(angle) * P.x + std::cos(angle) * P.y) + t.y + 1e-3 * std::cos(3.0 * i),
                                s * P.z + t.z - 1e-3 * std::sin(2.0 * i)};
        SFM::Point a, b;
        // The disturbed Q goes into self and the original P into other, so the expected transform
        // leads from other to self.
        a.x = Q.x, a.y = Q.y, a.z = Q.z;
        b.x = P.x, b.y = P.y, b.z = P.z;
        a.trackIndex = b.trackIndex = i;
        a.flags = b.flags = SFM::Point::kValid;
        // The resolution is fifty times the largest disturbance per axis, and all twenty pairs are
        // expected to be inliers.
        a.resolution = 0.05;
        self.points.push_back(a);
        other.points.push_back(b);
        // Points are paired through these track values, which have to be equal in both blocks;
        // each point refers to its entry by index i.
        self.tracks.push_back(10 + i);
        other.tracks.push_back(10 + i);
        // Six numbers per pair, source first and target second, as the script's reshape expects.
        data.insert(data.end(), {P.x, P.y, P.z, Q.x, Q.y, Q.z});
    }
    matrix4x4<double> T;
    SFM::Params params;
    params.ransacConfidence = 0.99;
    testing::internal::CaptureStdout();
    const uint64_t inliers = SFM::alignGroup(self, other, T, params, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(inliers, 20u);
    std::istringstream lines(out);
    std::string line;
    int iterations = 0;
    while (std::getline(lines, line))
        if (line.rfind("iteration ", 0) == 0) {
            // The counter rises with each matching line, so this checks that the rounds are
            // numbered from 0 without gaps and that no pair is lost on the way.
            EXPECT_EQ(line.rfind("iteration " + std::to_string(iterations++) + ": 20 points, ", 0), 0u);
        }
    EXPECT_EQ(iterations, 5) << out;

    // Closed-form least squares fit: the singular value decomposition of the cross-covariance
    // gives the rotation, S flips one axis if it would otherwise be a reflection, and the scale is
    // the weighted trace over the variance of the source points.
    const std::vector<double> reference = testing_support::runPython(R"(
import numpy as np
m = np.array(data).reshape(-1, 6)
A, B = m[:, :3], m[:, 3:]
ma, mb = A.mean(0), B.mean(0)
U, D, Vt = np.linalg.svd((B - mb).T @ (A - ma) / len(A))
S = np.diag([1, 1, np.sign(np.linalg.det(U) * np.linalg.det(Vt))])
R = U @ S @ Vt
c = np.trace(np.diag(D) @ S) / ((A - ma) ** 2).sum(1).mean()
T = np.eye(4)
T[:3, :3] = c * R
T[:3, 3] = mb - c * R @ ma
out.extend(T.flatten().tolist())
)",
                                                                    data);
    ASSERT_EQ(reference.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(T[i], reference[i], 1e-6) << i;
    // The tolerance is wider than above because the disturbances move the best fit slightly away
    // from the true scale and angle.
    EXPECT_NEAR(T(0, 0), s * std::cos(angle), 1e-3);
}

TEST(ComponentOps, AlignGroupNeedsThreePairs) {
    SFM::Block a = imageBlock(1), b = imageBlock(1);
    matrix4x4<double> T;
    testing::internal::CaptureStdout();
    // Neither block has points here, so the result is 0 inliers along with the message checked
    // below.
    EXPECT_EQ(SFM::alignGroup(a, b, T, SFM::Params(), true), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not enough points to align\n");
}

namespace {

// An aligned scene with its tie points triangulated from the stored coordinates.
SFM::Block alignedBlock(Scene& scene) {
    // The tie points must be in the chunk before the load reads them. The noise shifts pixel
    // coordinates by up to 0.2, so the rays do not meet exactly.
    scene.installTiePoints(0.2);
    SFM::Block block = chunk_scene::load(scene, true);
    return block;
}

}  // namespace

TEST(ComponentOps, SplitThenJoinComponents) {
    Scene scene(4, 24);
    SFM::Block block = alignedBlock(scene);
    SFM::Params params;
    testing::internal::CaptureStdout();
    // Cameras 2 and 3 move to a new component at index 1, and the other two stay. The new one has
    // key -1 until saveChunk below gives it a chunk key.
    SFM::splitComponents(block, params, {2, 3});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("creating 1 components\n"), std::string::npos) << out;
    ASSERT_EQ(block.components.size(), 2u);
    EXPECT_EQ(block.components[1].key, -1);
    EXPECT_EQ(block.cameras[2].componentIndex, 1u);
    EXPECT_EQ(block.components[0].members, (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(block.components[1].members, (std::set<uint32_t>{2, 3}));
    // Every track seen by two cameras of each part has a point in both components.
    size_t inSecond = 0;
    for (const SFM::Point& p : block.points) inSecond += p.componentIndex == 1;
    // All 24 points are seen by both cameras 2 and 3, so none may be missing in the second
    // component.
    EXPECT_EQ(inSecond, 24u);

    SFM::saveChunk(block, *scene.chunk);
    EXPECT_NE(block.components[1].key, -1);
    EXPECT_EQ(scene.cameras[3]->component()->key(), block.components[1].key);

    // One list holds both components with identity transforms, as the split did not move them.
    // Joining folds component 1 into 0 and keeps the two parts as groups.
    SFM::joinComponentGroups(block, params, {{{0, matrix4x4<double>::identity()}, {1, matrix4x4<double>::identity()}}});
    ASSERT_EQ(block.components.size(), 1u);
    EXPECT_EQ(block.cameras[3].componentIndex, 0u);
    ASSERT_EQ(block.components[0].groups.size(), 2u);
    for (const SFM::Point& p : block.points) EXPECT_EQ(p.componentIndex, 0u);
}

// Expansion triangulates with the neighbours and then keeps exactly the block's own records.
TEST(ComponentOps, ExpansionKeepsTheBlocksOwnRecords) {
    Scene scene(4, 24);
    scene.installTiePoints(0.2);
    SFM::Block block;
    SFM::Params params;
    // The keys are written out as numbers, which relies on the cameras of a fresh chunk being
    // numbered from 0.
    SFM::loadChunk(block, *scene.chunk, {{6, 0}, {6, 1}}, params);
    SFM::loadTiePoints(block, *scene.chunk, params);
    const SFM::Block before = block;
    SFM::CandidatePairs pairs;
    // Each camera of the block gets one neighbour outside it, cameras 2 and 3, with the 24 points
    // they share as the count.
    pairs[{{6, 0}, {6, 2}}] = 24;
    pairs[{{6, 1}, {6, 3}}] = 24;
    SFM::expand(block, *scene.chunk, pairs, params);
    EXPECT_EQ(block.cameras.size(), before.cameras.size());
    EXPECT_EQ(block.images.size(), before.images.size());
    EXPECT_EQ(block.sensors.size(), before.sensors.size());
    EXPECT_EQ(block.stations.size(), before.stations.size());
    EXPECT_EQ(block.cameraIds.size(), before.cameraIds.size());
    EXPECT_EQ(block.imageIds.size(), before.imageIds.size());
    EXPECT_EQ(block.components.size(), before.components.size());
    // The observations and track offsets are gone after expansion; what remains is the points,
    // whose track indices must still fit the track table.
    EXPECT_TRUE(block.projections.empty());
    EXPECT_TRUE(block.freeProjections.empty());
    EXPECT_TRUE(block.trackOffsets.empty());
    EXPECT_FALSE(block.points.empty());
    for (const SFM::Point& p : block.points) {
        EXPECT_TRUE(p.valid() && !p.atInfinity);
        EXPECT_LT(p.trackIndex, block.tracks.size());
    }
    // Compared exactly, because expansion must not move the block's own stations.
    for (size_t i = 0; i < block.stations.size(); ++i)
        EXPECT_EQ(block.stations[i].position.x, before.stations[i].position.x);
}
