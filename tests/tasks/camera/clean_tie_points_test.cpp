// Tie point grading, selection and removal on a hand-made frame: three aligned cameras looking down at
// points on the ground, with observations whose offsets and sizes are chosen per point.

#include <gtest/gtest.h>

#include <cmath>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "tasks/camera/task_clean_tie_points.h"

namespace {

enum : std::int32_t { ReprojectionError = 0, ReconstructionUncertainty = 1, ImageCount = 2, ProjectionAccuracy = 3 };

// One observation of a point by a camera: the pixel offset from its true image and the keypoint size.
struct Seen {
    std::uint32_t track;
    double dx, dy;
    float size;
};

struct Scene {
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<TiePoints> tiePoints = std::make_shared<TiePoints>();
    std::vector<std::shared_ptr<CameraBase>> cameras;

    // Point 0 is seen by all three cameras, off by (3, 4) px in the first with size 2 and exact elsewhere;
    // point 1 by two cameras exactly; point 2 by one; point 3 lies at infinity; point 4 is not valid; point
    // 5 is seen by no camera.
    Scene() {
        const std::shared_ptr<Sensor> sensor = chunk->addSensor();
        sensor->setSize(200, 100);
        Calibration calibration(int(Calibration().type), 200, 100);
        calibration.f = 100;
        sensor->setUserCalibration(calibration);
        for (int i = 0; i < 3; ++i) {
            const std::shared_ptr<CameraBase> base = chunk->addCamera();
            base->setSensor(sensor);
            matrix4x4<double> pose = matrix4x4<double>::identity();
            pose(1, 1) = -1;
            pose(2, 2) = -1;
            pose(0, 3) = i;
            pose(2, 3) = 10;
            base->setTransform(pose);
            cameras.push_back(base);
        }
        frame->setTiePoints(tiePoints);

        auto points = std::make_shared<TiePoints::Points>();
        const float coords[6][4] = {{0, 0, 0, 1}, {1, 1, 0, 1}, {-1, 0.5f, 0, 1}, {0, 0, -1, 0}, {0.5f, 0, 0, 1}, {2, 2, 0, 1}};
        for (std::uint32_t t = 0; t < 6; ++t) {
            TiePoints::Point p;
            std::copy(coords[t], coords[t] + 4, p.coord);
            p.track_id = t;
            p.flags = t == 4 ? tie_point_flags::Selected : tie_point_flags::Valid;
            points->records.push_back(p);
        }
        tiePoints->setPoints(points);

        const std::vector<std::vector<Seen>> seen = {
            {{0, 3, 4, 2}, {1, 0, 0, 3}, {2, 0, 0, 1}, {4, 0, 0, 1}},
            {{0, 0, 0, 3}, {1, 0, 0, 3}},
            {{0, 0, 0, 4}, {3, 0, 0, 1}},
        };
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            const CameraTransform model = frame->camera(cameras[c]->key())->cameraModel();
            auto set = std::make_shared<TiePoints::Projections>();
            for (const Seen& s : seen[c]) {
                const float* p = points->records[s.track].coord;
                vector2<double> pixel(0, 0);
                model.project(vector4<double>(p[0], p[1], p[2], p[3]), pixel);
                TiePoints::Projection projection;
                projection.coord[0] = static_cast<float>(pixel.x + s.dx);
                projection.coord[1] = static_cast<float>(pixel.y + s.dy);
                projection.size = s.size;
                projection.track_id = s.track;
                set->records.push_back(projection);
            }
            tiePoints->setCameraProjections(cameras[c]->key(), set);
        }
    }

    std::vector<bool> selected() const {
        std::vector<bool> flags;
        for (const TiePoints::Point& p : tiePoints->points()->records) flags.push_back(p.selected());
        return flags;
    }
    std::size_t validCount() const {
        std::size_t n = 0;
        for (const TiePoints::Point& p : tiePoints->points()->records) n += p.valid();
        return n;
    }
};

}  // namespace

TEST(CleanTiePoints, GradesEveryPointByEachCriterion) {
    Scene scene;
    TaskCleanTiePoints filter;
    const ProgressCallback progress;

    filter.init(scene.chunk, ReprojectionError, progress);
    ASSERT_EQ(filter.values().size(), 6u);
    // 5 px over a keypoint of size 2; exact observations grade 0, as does a point nobody sees.
    EXPECT_NEAR(filter.values()[0], 2.5, 1e-4);
    EXPECT_NEAR(filter.values()[1], 0.0, 1e-4);
    EXPECT_EQ(filter.values()[4], 0.0);
    EXPECT_EQ(filter.values()[5], 0.0);
    EXPECT_EQ(filter.minValue(), 0.0);
    EXPECT_NEAR(filter.maxValue(), filter.values()[0], 1e-12);

    filter.init(scene.chunk, ImageCount, progress);
    EXPECT_EQ(filter.counts(), (std::vector<std::int32_t>{3, 2, 1, 1, 0, 0}));
    EXPECT_EQ(filter.minCount(), 2);
    EXPECT_EQ(filter.maxCount(), 3);

    filter.init(scene.frame, ProjectionAccuracy, progress);
    EXPECT_NEAR(filter.values()[0], 3.0, 1e-12);  // sizes 2, 3 and 4
    EXPECT_NEAR(filter.values()[1], 3.0, 1e-12);
    EXPECT_EQ(filter.values()[5], 0.0);

    filter.init(scene.chunk, ReconstructionUncertainty, progress);
    EXPECT_EQ(filter.values()[3], 1.0);  // at infinity
    EXPECT_GE(filter.values()[0], 1.0);
    EXPECT_LE(filter.values()[0], 1000.0);
    // A single observation leaves the depth direction unconstrained: the ratio is capped.
    EXPECT_EQ(filter.values()[2], 1000.0);
    EXPECT_TRUE(std::isnan(filter.values()[5]));
}

TEST(CleanTiePoints, SelectionReplacesThatOfValidPointsAndRemovalIsOneEdit) {
    Scene scene;
    TaskCleanTiePoints filter;
    const ProgressCallback progress;

    // Nothing bound: nothing changes.
    filter.selectPoints(1.0);
    EXPECT_EQ(scene.selected(), (std::vector<bool>{false, false, false, false, true, false}));

    filter.init(scene.chunk, ImageCount, progress);
    // 2.9 truncates to 2; the invalid point keeps its flag.
    filter.selectPoints(2.9);
    EXPECT_EQ(scene.selected(), (std::vector<bool>{false, true, true, true, true, true}));
    filter.selectPoints(0);
    EXPECT_EQ(scene.selected(), (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_TRUE(filter.hasSelection());
    filter.resetSelection();
    EXPECT_EQ(scene.selected(), std::vector<bool>(6, false));

    filter.init(scene.chunk, ReprojectionError, progress);
    // Exactly at the threshold does not pass.
    filter.selectPoints(2.5 + 1e-3);
    EXPECT_EQ(scene.selected(), std::vector<bool>(6, false));

    // Threshold 0 removes the point with a residual; exact ones and the point nobody sees stay.
    const std::size_t before = scene.validCount();
    filter.removePoints(0.0);
    EXPECT_EQ(scene.validCount() + 1, before);
    EXPECT_TRUE(scene.tiePoints->isModified());
    EXPECT_TRUE(scene.tiePoints->canUndo());
    scene.tiePoints->undo();
    EXPECT_EQ(scene.validCount(), before);
}

TEST(CleanTiePoints, TheTaskRemovesWhatPassesItsThreshold) {
    Scene scene;
    TaskCleanTiePoints task;
    EXPECT_TRUE(task.isApplicableToChunk(scene.chunk));
    EXPECT_FALSE(task.isApplicableToChunk(Chunk::createDetached()));
    task.params().criterion = TaskCleanTiePointsParams::Criterion::ImageCount;
    task.params().threshold = 1;
    const ProgressCallback progress;
    task.process(scene.frame, progress);
    // Points seen once or never go; the invalid one stays as it was.
    EXPECT_EQ(scene.validCount(), 2u);
    EXPECT_THROW(task.process(std::shared_ptr<Frame>(), progress), null_frame);
    EXPECT_THROW(task.process(Chunk::createDetached()->addFrame(), progress), null_tie_points);
}
