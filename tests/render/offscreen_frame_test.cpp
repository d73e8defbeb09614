// The offscreen rasteriser on point splats: coverage, depth order, masks and alpha, culling, tie point clouds
// and the preview picture.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "render/offscreen_frame.h"
#include "render/ortho_camera.h"
#include "render/tie_points_preview.h"
#include "document/tie_points_fixture.h"

namespace {

// A 40 x 30 frame camera at the origin looking along +z: pixel = (20 + 20 x / z, 15 + 20 y / z).
CameraTransform pinhole() {
    // With cx and cy at 0 the optical axis meets the image at its centre, (20, 15), half of 40 x
    // 30.
    Calibration calibration(1, 40, 30);
    calibration.f = 20.0;
    calibration.cx = 0.0;
    calibration.cy = 0.0;
    return CameraTransform(matrix4x4<double>::identity(), calibration);
}

// Collects the non-zero pixels as a set, so tests compare coverage without depending on drawing
// order or mask value.
std::set<std::pair<int, int>> covered(const typed_image<std::uint8_t>& mask) {
    std::set<std::pair<int, int>> out;
    for (std::uint64_t y = 0; y < mask.height; ++y)
        for (std::uint64_t x = 0; x < mask.width; ++x)
            if (mask.at(x, y, 0) != 0) out.insert({int(x), int(y)});
    return out;
}

const std::uint8_t kRed[3] = {255, 0, 0};
// The camera looks along +z, so a normal along -z faces it.
const vector3<double> kTowardsCamera(0.0, 0.0, -1.0);

}  // namespace

TEST(OffscreenFrame, SplatCoversTheBlockOfItsSizeAroundTheProjectedPixel) {
    const CameraTransform camera = pinhole();
    struct Case {
        int size;
        vector3<double> point;
        std::set<std::pair<int, int>> pixels;
    };
    // (0.5, 0.25, 1) projects to (30, 20); (1, 0.75, 1) exactly onto the right border column x = 40 and the
    // bottom row y = 30; (-1, -0.75, 1) onto the top-left corner (0, 0).
    const std::vector<Case> cases = {
        {1, {0.5, 0.25, 1.0}, {{30, 20}}},
        {2, {0.5, 0.25, 1.0}, {{29, 19}, {30, 19}, {29, 20}, {30, 20}}},
        {3, {0.5, 0.25, 1.0}, {{29, 19}, {30, 19}, {31, 19}, {29, 20}, {30, 20}, {31, 20}, {29, 21}, {30, 21}, {31, 21}}},
        {1, {1.0, 0.75, 1.0}, {}},
        {3, {1.0, 0.75, 1.0}, {{39, 29}}},
        {3, {-1.0, -0.75, 1.0}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {1, {1.1, 0.0, 1.0}, {}},
        {1, {0.0, 0.0, -1.0}, {}},
    };
    // A new frame for each case keeps the pixels of one splat out of the next. The block starts at
    // the projected pixel minus half the size in whole numbers: at column 30, size 2 covers 29 to
    // 30 and size 3 covers 29 to 31. At (40, 30) size 3 would span 39 to 41 and 29 to 31, and
    // clipping leaves (39, 29).
    for (const Case& c : cases) {
        OffscreenFrame frame;
        frame.render_mask = true;
        frame.add_alpha = false;
        frame.point_size = c.size;
        // No colour is asked for, so the layout is empty, the type undefined and the point's
        // colour null.
        frame.allocate(camera, ChannelLayout(), DT_UNDEFINED);
        RenderTarget target;
        frame.drawPoint(target, camera, c.point, kTowardsCamera, nullptr);
        frame.finish(nullptr, false);
        EXPECT_EQ(frame.mask.channels, 1u);
        EXPECT_EQ(covered(frame.mask), c.pixels) << "size " << c.size << " at " << c.point.x << "," << c.point.y;
    }
}

TEST(OffscreenFrame, NearerPointWinsAndAlphaIsAppendedToEveryImage) {
    const CameraTransform camera = pinhole();
    const std::uint8_t blue[3] = {0, 0, 255};
    // Both drawing orders must give the same picture, so depth decides and not the sequence of
    // calls.
    for (bool nearFirst : {true, false}) {
        OffscreenFrame frame;
        frame.render_depth = frame.render_color = frame.render_normals = true;
        frame.allocate(camera, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
        RenderTarget target;
        // The far point has doubled coordinates: 20 + 20 * 1 / 2 = 30 and 15 + 20 * 0.5 / 2 = 20,
        // the same pixel at twice the depth.
        const vector3<double> nearPoint(0.5, 0.25, 1.0), farPoint(1.0, 0.5, 2.0);  // both onto (30, 20)
        const vector3<double> nearNormal(0.0, 0.6, -0.8), farNormal(0.0, 0.0, -1.0);
        if (nearFirst) {
            frame.drawPoint(target, camera, nearPoint, nearNormal, kRed);
            frame.drawPoint(target, camera, farPoint, farNormal, blue);
        } else {
            frame.drawPoint(target, camera, farPoint, farNormal, blue);
            frame.drawPoint(target, camera, nearPoint, nearNormal, kRed);
        }
        frame.finish(nullptr, false);
        // One channel is added to each image: RGB grows from 3 to 4, depth from 1 to 2 and normals
        // from 3 to 4.
        ASSERT_EQ(frame.color.channels, 4u);
        ASSERT_EQ(frame.depth.channels, 2u);
        ASSERT_EQ(frame.normals.channels, 4u);
        EXPECT_EQ(frame.color.role(ChannelRole::A), 3);
        // Steps to column 30 of row 20 at four one-byte channels per pixel.
        const auto* pixel = static_cast<const std::uint8_t*>(frame.color.rowAddress(20)) + 30 * 4;
        EXPECT_EQ(pixel[0], 255);
        EXPECT_EQ(pixel[2], 0);
        EXPECT_EQ(pixel[3], 255);
        // Depth 1 and the normal (0, 0.6, -0.8) both belong to the near point, so all images are
        // replaced together when it wins.
        EXPECT_FLOAT_EQ(frame.depth.at(30, 20, 0), 1.0f);
        // Only checked to be above zero, because zero is what marks an empty pixel.
        EXPECT_GT(frame.depth.at(30, 20, 1), 0.0f);
        EXPECT_FLOAT_EQ(frame.normals.at(30, 20, 1), 0.6f);
        EXPECT_FLOAT_EQ(frame.normals.at(30, 20, 2), -0.8f);
        // Empty pixels stay 0 in every channel, alpha included.
        EXPECT_EQ(frame.depth.at(5, 5, 0), 0.0f);
        EXPECT_EQ(frame.depth.at(5, 5, 1), 0.0f);
        EXPECT_EQ(static_cast<const std::uint8_t*>(frame.color.rowAddress(5))[5 * 4 + 3], 0);
    }
}

TEST(OffscreenFrame, FacingAwayPointsAreCulledOrMaskedWithTheBackValue) {
    const CameraTransform camera = pinhole();
    const vector3<double> point(0.0, 0.0, 2.0);
    // Points along the viewing direction, so the surface shows its back to the camera.
    const vector3<double> away(0.0, 0.0, 1.0);

    OffscreenFrame culled;
    culled.render_mask = true;
    // With culling on, the first point leaves no trace. The second projects to 20 + 20 * 0.5 / 2 =
    // 25 in row 15 and is the only one covered.
    culled.cull_points = true;
    culled.allocate(camera, ChannelLayout(), DT_UNDEFINED);
    RenderTarget target;
    culled.drawPoint(target, camera, point, away, nullptr);
    culled.drawPoint(target, camera, vector3<double>(0.5, 0.0, 2.0), kTowardsCamera, nullptr);
    EXPECT_EQ(covered(culled.mask), (std::set<std::pair<int, int>>{{25, 15}}));

    OffscreenFrame masked;
    // Depth is switched on with the mask because the mask now has two values and needs it to
    // choose between front and back.
    masked.render_mask = masked.render_depth = true;
    masked.add_alpha = false;
    // Points facing away are drawn with 100 instead of being dropped; those facing the camera get
    // 255.
    masked.mask_back = 100;
    masked.allocate(camera, ChannelLayout(), DT_UNDEFINED);
    masked.drawPoint(target, camera, point, away, nullptr);
    masked.drawPoint(target, camera, vector3<double>(0.5, 0.0, 2.0), kTowardsCamera, nullptr);
    EXPECT_EQ(masked.mask.at(20, 15, 0), 100);
    EXPECT_EQ(masked.mask.at(25, 15, 0), 255);

    // Two mask values and no depth image: nothing can tell which surface is in front.
    OffscreenFrame ambiguous;
    ambiguous.render_mask = true;
    ambiguous.mask_back = 100;
    ambiguous.allocate(camera, ChannelLayout(), DT_UNDEFINED);
    // The conflict is detected when a point is drawn; allocating the frame with these settings
    // raises nothing.
    EXPECT_THROW(ambiguous.drawPoint(target, camera, point, away, nullptr), assertion_error);
}

TEST(OffscreenFrame, LocksSerialisePixelsButKeepTheDepthRule) {
    const CameraTransform camera = pinhole();
    OffscreenFrame frame;
    frame.render_depth = true;
    frame.add_alpha = false;
    frame.allocate(camera, ChannelLayout(), DT_UNDEFINED);
    // Called after allocate and before the parallel loop, so that threads drawing to the same
    // pixel take turns.
    frame.allocateLocks();
    ASSERT_FALSE(frame.pixel_locks.empty());
#pragma omp parallel for
    for (int i = 0; i < 400; ++i) {
        // Each iteration has its own target, so the threads share only the frame.
        RenderTarget target;
        // Depths run from 1.00 to 1.96 and repeat every 97 steps, so the nearest one occurs five
        // times, at i = 0, 97, 194, 291 and 388.
        const double z = 1.0 + (i % 97) * 0.01;
        // x and y grow with z, so every point lands on 20 + 20 * 0.25 = 25 and 15 + 20 * 0.25 =
        // 20, and all threads compete for one pixel.
        frame.drawPoint(target, camera, vector3<double>(0.25 * z, 0.25 * z, z), kTowardsCamera, nullptr);
    }
    EXPECT_FLOAT_EQ(frame.depth.at(25, 20, 0), 1.0f);
    // Zero means released: a lock left held would block the next thread to draw there.
    for (const auto& lock : frame.pixel_locks) EXPECT_EQ(lock.load(), 0);
}

TEST(OrthoCamera, CornersOfTheViewRectangleLandOnTheImageCorners) {
    CameraTransform camera;
    // The rectangle runs from (0, 10) at the top left to (10, 0) at the bottom right, which makes
    // 10 pixels per unit with y turned over. The view point (2.5, 5) therefore lands on (25, 50).
    makeOrthoCamera(camera, matrix4x4<double>::identity(), 100, 100, {0.0, 10.0}, {10.0, 0.0});
    struct Case {
        vector3<double> view;
        vector2<double> pixel;
    };
    for (const Case& c : {Case{{0.0, 10.0, -5.0}, {0.0, 0.0}}, Case{{10.0, 0.0, -5.0}, {100.0, 100.0}},
                          Case{{2.5, 5.0, -1.0}, {25.0, 50.0}}}) {
        vector2<double> pixel;
        double depth = 0.0;
        ASSERT_TRUE(camera.project(vector4<double>(c.view, 1.0), pixel, depth));
        EXPECT_NEAR(pixel.x, c.pixel.x, 1e-9);
        EXPECT_NEAR(pixel.y, c.pixel.y, 1e-9);
        // Visible points have negative z in view space, and depth is its negation: z = -5 gives 5.
        EXPECT_NEAR(depth, -c.view.z, 1e-9);
    }
}

namespace {

// Keeps the chunk together with its cloud, so the chunk lives as long as the test uses the points.
struct Cloud {
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<TiePoints> tiePoints;
};

// Three tracks (red, green, blue) and five points: two drawable, one invalid, one at infinity, one whose
// track has no colour.
Cloud smallCloud() {
    Cloud cloud;
    cloud.chunk = Chunk::createDetached();
    auto frame = cloud.chunk->addFrame();
    cloud.tiePoints = std::make_shared<TiePoints>();
    auto tracks = std::make_shared<TiePoints::Tracks>();
    const std::uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // Appends one colour per track, so a point finds its colour by track index. Index 7, used
    // below, lies beyond the three entries.
    for (const auto& c : colors) tracks->colors.append(c, 1);
    cloud.tiePoints->setTracks(tracks);
    auto points = std::make_shared<TiePoints::Points>();
    using tie_fixture::point;
    points->records = {point(0.5f, 0.25f, 1.0f, 0),               // (30, 20) red
                       point(-0.5f, 0.0f, 2.0f, 1),               // (15, 15) green
                       point(0.0f, 0.0f, 1.0f, 2, false),         // invalid: (20, 15)
                       point(0.0f, 0.5f, 1.0f, 2, true, 0.0f),    // w = 0: (20, 25)
                       point(-0.5f, -0.5f, 1.0f, 7)};             // no colour: (10, 5)
    // The points are stored under the chunk's active component key.
    cloud.tiePoints->setComponentPoints(cloud.chunk->activeComponentKey(), points);
    frame->setTiePoints(cloud.tiePoints);
    return cloud;
}

}  // namespace

TEST(OffscreenTiePoints, DrawsValidFinitePointsInTheirTrackColours) {
    const Cloud cloud = smallCloud();
    OffscreenFrame frame;
    frame.render_color = frame.render_depth = true;
    // The test does not call allocate first; after this call the images exist at the camera's
    // size.
    frame.renderTiePoints(cloud.tiePoints, pinhole());
    ASSERT_EQ(frame.color.channels, 4u);
    // Coverage is read from alpha and not from colour, since the point without a track colour is
    // black and would look like background.
    std::set<std::pair<int, int>> drawn;
    for (std::uint64_t y = 0; y < 30; ++y)
        for (std::uint64_t x = 0; x < 40; ++x)
            if (static_cast<const std::uint8_t*>(frame.color.rowAddress(y))[x * 4 + 3]) drawn.insert({int(x), int(y)});
    EXPECT_EQ(drawn, (std::set<std::pair<int, int>>{{30, 20}, {15, 15}, {10, 5}}));
    auto rgba = [&](int x, int y) {
        const auto* p = static_cast<const std::uint8_t*>(frame.color.rowAddress(y)) + x * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(rgba(30, 20), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(rgba(15, 15), (std::vector<int>{0, 255, 0, 255}));
    // A missing track colour does not drop the point: it is drawn black with full alpha.
    EXPECT_EQ(rgba(10, 5), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_FLOAT_EQ(frame.depth.at(15, 15, 0), 2.0f);
}

TEST(OffscreenTiePoints, MissingPartsAreReportedTracksFirst) {
    const CameraTransform camera = pinhole();
    OffscreenFrame frame;
    frame.render_mask = true;
    EXPECT_THROW(frame.renderTiePoints(nullptr, camera), null_tie_points);
    auto chunk = Chunk::createDetached();
    auto owner = chunk->addFrame();
    auto empty = std::make_shared<TiePoints>();
    // Attaching the cloud to a frame leaves its contents unchanged, so what is reported next is
    // the missing points.
    owner->setTiePoints(empty);
    // A new cloud has an empty track set and no points; without tracks that is reported first.
    EXPECT_THROW(frame.renderTiePoints(empty, camera), null_tie_point_points);
    // The points are still missing too, so the different exception shows that tracks are checked
    // before them.
    empty->setTracks(nullptr);
    EXPECT_THROW(frame.renderTiePoints(empty, camera), null_tie_point_tracks);
}

TEST(TiePointsPreview, FitsTheCloudIntoAnEightBitPictureOfTheAskedSize) {
    const Cloud cloud = smallCloud();
    const ProgressCallback quiet;
    const any_image image = renderTiePointsPreview(cloud.tiePoints, 64, 32, matrix4x4<double>::identity(), 1, quiet);
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 32u);
    EXPECT_EQ(image.type, DT_UINT8);
    ASSERT_EQ(image.channels, 4u);
    // Seen from above: the three drawable points, the leftmost (x = -0.5) at the far left column range.
    int drawn = 0, leftmost = 64;
    for (std::uint64_t y = 0; y < image.height; ++y)
        for (std::uint64_t x = 0; x < image.width; ++x)
            if (static_cast<const std::uint8_t*>(image.rowAddress(y))[x * 4 + 3]) {
                ++drawn;
                leftmost = std::min(leftmost, int(x));
            }
    // Three pixels for three points: none overlap, and the invalid point and the one with w = 0
    // are left out.
    EXPECT_EQ(drawn, 3);
    EXPECT_LT(leftmost, 20);
    EXPECT_THROW(renderTiePointsPreview(nullptr, 8, 8, matrix4x4<double>::identity(), 1, quiet), null_tie_points);
    // A width of zero is refused as an invalid argument, even with a usable cloud.
    EXPECT_THROW(renderTiePointsPreview(cloud.tiePoints, 0, 8, matrix4x4<double>::identity(), 1, quiet),
                 std::invalid_argument);
}

TEST(OffscreenTiePoints, NormalsFollowTheirPointsWhateverTheRecordOrder) {
    using namespace tie_fixture;
    // Two cameras at x = 0 and x = 1 (z = 0); camera 0 observes track 0, camera 1 track 1.
    AlignedChunk scene(2);
    auto tiePoints = scene.install(std::make_shared<TiePoints>());
    tiePoints->setTracks(tracks(2));
    const auto cameras = scene.chunk->cameras();
    tiePoints->setCameraProjections(cameras[0]->key(), projections({projection(1, 1, 0)}));
    tiePoints->setCameraProjections(cameras[1]->key(), projections({projection(1, 1, 1)}));
    // Track 0 at (0, 0, 2) straight below camera 0, track 1 at (-1, 0, 2): its normal leans towards +x.
    CameraTransform camera = pinhole();
    matrix4x4<double> pose = matrix4x4<double>::identity();
    // Moves the camera back to z = -2, so points at z = 2 have depth 4. The one at x = -1 then
    // lands on 20 - 20 / 4 = 15.
    pose(2, 3) = -2.0;  // two units behind the cameras, looking along +z
    camera.setTransform(pose);
    // Points refer to their tracks by index, so swapping the records must not swap the normals.
    // Looking up a normal by record position would pass one order and fail the other.
    for (bool reversed : {false, true}) {
        std::vector<TiePoints::Point> records = {point(0.0f, 0.0f, 2.0f, 0), point(-1.0f, 0.0f, 2.0f, 1)};
        if (reversed) std::swap(records[0], records[1]);
        tiePoints->setComponentPoints(scene.component->key(), tie_fixture::points(records));
        OffscreenFrame frame;
        frame.render_normals = frame.render_depth = true;
        frame.add_alpha = false;
        frame.renderTiePoints(tiePoints, camera);
        // (0, 0, 4) in camera space lands on (20, 15); (-1, 0, 4) on (15, 15).
        EXPECT_FLOAT_EQ(frame.normals.at(20, 15, 2), -1.0f) << reversed;
        // The normal points from the track to the camera that sees it: from (-1, 0, 2) to (1, 0,
        // 0) is (2, 0, -2), of length sqrt(8). Scaled to unit length, x is about 0.707 and z about
        // -0.707.
        const float s = 1.0f / std::sqrt(8.0f);
        EXPECT_NEAR(frame.normals.at(15, 15, 0), 2.0f * s, 1e-6) << reversed;
        EXPECT_NEAR(frame.normals.at(15, 15, 2), -2.0f * s, 1e-6) << reversed;
    }
}
