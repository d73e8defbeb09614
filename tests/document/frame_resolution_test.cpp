#include <gtest/gtest.h>

#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/chunk_services.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"
#include "document/transform.h"

TEST(FrameResolution, RecordedValuesFirstThenTiePoints) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto cloud = std::make_shared<PointCloud>();
    frame->setAsset(object_type::PointCloud, cloud);
    const ProgressCallback silent;
    struct Case {
        const char* resolution;
        const char* downscale;
        double expected;
    };
    const std::vector<Case> cases = {
        {"0.01", "4", 0.0025}, {"1/100", "true", 0.01}, {"0.01", "0", 0.0}, {"0.01", nullptr, 0.0}, {"-1", "2", 0.0},
    };
    for (const Case& c : cases) {
        MetaData meta;
        meta.setValue("BuildPointCloud/resolution", c.resolution);
        if (c.downscale) meta.setValue("BuildDepthMaps/downscale", c.downscale);
        cloud->setMeta(meta);
        EXPECT_DOUBLE_EQ(frame->estimateResolution(silent, true), c.expected) << c.resolution;
    }

    // Tie points of an aligned chunk, through the matching engine's estimate, in chunk units.
    auto camera = chunk->addCamera();
    camera->setSensor(chunk->addSensor());
    camera->setOwnTransform(matrix4x4<double>::identity());
    frame->setTiePoints(std::make_shared<TiePoints>());
    chunk_services::setTiePointResolution([](Frame&, const ProgressCallback&) { return 0.5; });
    Transform t;
    t.setScale(2.0);
    chunk->setTransform(t);
    EXPECT_DOUBLE_EQ(frame->estimateResolution(silent, true), 0.25);
    // A transform of scale 0 gives no tie point estimate rather than an infinite one.
    t.setScale(0.0);
    chunk->setTransform(t);
    EXPECT_EQ(frame->estimateResolution(silent, true), 0.0);
    chunk_services::setTiePointResolution(nullptr);
}
