/*
 * Checks the numerical side of a chunk's transform: extracting a rigid motion from a general
 * matrix, and moving a scale out of the chunk transform into its contents. The first result is
 * compared with a singular value decomposition in numpy, the second with hand-computed values and
 * with a camera's world position before and after.
 */
#include <gtest/gtest.h>

#include <random>

#include "crs/matrix_ops.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/chunk_scale.h"
#include "document/sensor.h"
#include "document/transform.h"
#include "support/test_support.h"

TEST(ChunkScale, PolarFactorEqualsTheRotationOfAnIndependentDecomposition) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    matrix4x4<double> m;
    std::vector<double> data;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 4; ++c) m(r, c) = value(random);
    m(3, 0) = m(3, 1) = m(3, 2) = 0.0;
    // A bottom right element other than 1 makes the test cover the homogeneous divide: the script
    // divides by data[15], and the result must end in exactly 1.
    m(3, 3) = 2.0;
    for (double v : m.m) data.push_back(v);
    const matrix4x4<double> rigid = orthonormalizeTransform(m);
    // Multiplying u by vt leaves out the singular values, which gives the orthogonal polar factor.
    // The output is nine rotation values row by row, then three for the translation.
    const auto expected = testing_support::runPython(
        "import numpy as np\n"
        "m = np.array(data).reshape(4, 4) / data[15]\n"
        "u, s, vt = np.linalg.svd(m[:3, :3])\n"
        "out.extend(list((u @ vt).ravel()) + list(m[:3, 3]))\n",
        data);
    ASSERT_EQ(expected.size(), 12u);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(rigid(r, c), expected[3 * r + c], 1e-12);
        EXPECT_NEAR(rigid(r, 3), expected[9 + r], 1e-12);
    }
    EXPECT_EQ(rigid(3, 3), 1.0);
}

TEST(ChunkScale, NormalizingMovesTheScaleIntoTheChunkAndKeepsWorldPositions) {
    auto chunk = Chunk::createDetached();
    chunk->addFrame();
    auto sensor = chunk->addSensor();
    auto camera = chunk->addCamera();
    camera->setSensor(sensor);
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(0, 3) = 1.5, pose(1, 3) = -2.0, pose(2, 3) = 4.0;
    camera->setOwnTransform(pose);
    ASSERT_TRUE(camera->isAligned(false));
    oriented_bbox3<double> region;
    region.center = {1, 2, 3};
    region.size = {4, 5, 6};
    chunk->setRegion(region);
    Transform t;
    // With scale 2 the camera's x goes from 1.5 to 3, the region's centre y from 2 to 4 and its
    // size z from 6 to 12. The world x stays 103: 2 * 1.5 + 100 before, 3 + 100 after.
    t.setScale(2.0);
    t.setTranslation({100, 200, 300});
    chunk->setTransform(t);
    const vector3<double> before = crsmath::apply(chunk->transform().matrix(), camera->center());

    testing::internal::CaptureStdout();
    chunk->normalizeScale();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Normalizing chunk scale\n");
    EXPECT_EQ(chunk->transform().scale(), 1.0);
    EXPECT_NEAR(camera->center().x, 3.0, 1e-12);
    EXPECT_NEAR(camera->center().z, 8.0, 1e-12);
    const vector3<double> after = crsmath::apply(chunk->transform().matrix(), camera->center());
    EXPECT_NEAR(after.x, before.x, 1e-9);
    EXPECT_NEAR(after.y, before.y, 1e-9);
    EXPECT_NEAR(after.z, before.z, 1e-9);
    EXPECT_EQ(chunk->region().center.y, 4.0);
    EXPECT_EQ(chunk->region().size.z, 12.0);

    // Nothing more to move: a second call prints nothing; neither does a chunk whose scale is 0.
    testing::internal::CaptureStdout();
    chunk->normalizeScale();
    Transform zero;
    zero.setScale(0.0);
    auto other = Chunk::createDetached();
    other->setTransform(zero);
    other->normalizeScale();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
