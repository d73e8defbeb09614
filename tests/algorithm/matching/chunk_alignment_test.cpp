// Chunk alignment by cameras of the same label: the second chunk's cameras are the first chunk's, seen in a
// frame that differs by a similarity; the new chunk matrices bring both into the reference chunk's world.

#include <gtest/gtest.h>

#include <cmath>

#include "algorithm/matching/chunk_alignment.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"

namespace {

// Builds two chunks whose camera centres differ by a known similarity and checks how alignment by
// camera labels undoes it. The chunks share labels and order, so a camera's true position can be
// looked up in the reference chunk from the number in its label. This helper applies a chunk
// matrix to a point, dividing by the fourth coordinate, and the worst remaining distance decides
// the result.
vector3<double> apply(const matrix4x4<double>& T, const vector3<double>& p) {
    double out[4];
    for (std::size_t r = 0; r < 4; ++r) out[r] = T(r, 0) * p[0] + T(r, 1) * p[1] + T(r, 2) * p[2] + T(r, 3);
    return vector3<double>(out[0] / out[3], out[1] / out[3], out[2] / out[3]);
}

std::shared_ptr<Chunk> chunkWithCameras(int key, const std::vector<vector3<double>>& centres, double scale,
                                        double angle, const vector3<double>& shift) {
    auto chunk = std::make_shared<Chunk>(std::weak_ptr<Workspace>(), key);
    chunk->addFrame();
    auto sensor = chunk->addSensor();
    sensor->setSize(100, 100);
    for (std::size_t i = 0; i < centres.size(); ++i) {
        auto camera = chunk->addCamera();
        camera->setSensor(sensor);
        camera->setLabel("IMG_" + std::to_string(i));
        // Internal coordinates: the true centre moved by the chunk's inverse placement.
        const double c = std::cos(angle), s = std::sin(angle);
        const vector3<double> p = centres[i];
        matrix4x4<double> pose = matrix4x4<double>::identity();
        // The centre is turned about z, then scaled, then shifted. With scale 2.5, angle 0.4 and
        // shift (7, -3, 1), centre (5, 1, 11) lands at x = 17.54 and z = 28.5. The pose's rotation
        // part stays identity, so only the centres carry the similarity.
        pose(0, 3) = (c * p[0] - s * p[1]) * scale + shift[0];
        pose(1, 3) = (s * p[0] + c * p[1]) * scale + shift[1];
        pose(2, 3) = p[2] * scale + shift[2];
        camera->setTransform(pose);
    }
    return chunk;
}

}  // namespace

TEST(ChunkAlignment, CamerasOfTheSameLabelPlaceTheChunks) {
    const std::vector<vector3<double>> centres{{0, 0, 10}, {5, 1, 11}, {9, -2, 10}, {3, 6, 12}, {-4, 3, 9}};
    auto reference = chunkWithCameras(1, centres, 1, 0, {0, 0, 0});
    auto other = chunkWithCameras(2, centres, 2.5, 0.4, {7, -3, 1});
    // The same chunks are aligned with and without a fitted scale. Without it the 2.5 times larger
    // chunk cannot shrink onto the reference, so an error above 1 is expected, which shows that
    // the flag takes effect.
    for (const bool fitScale : {true, false}) {
        ChunkAlignmentRequest request;
        request.reference = reference;
        request.fitScale = fitScale;
        // The reference is passed second, so it has to be found by identity and not by position.
        alignChunksByCameras(request, {other, reference});
        ASSERT_EQ(request.transforms.size(), 2u);
        const auto T = request.transforms.at(other->key());
        double worst = 0;
        for (const auto& camera : other->cameras()) {
            const vector3<double> world = apply(T, camera->center());
            // "IMG_3" gives 3, the position at which that centre was added to the reference chunk.
            const vector3<double> truth = reference->cameras()[std::size_t(std::stoi(camera->label().substr(4)))]->center();
            worst = std::max(worst, std::hypot(world[0] - truth[0], world[1] - truth[1], world[2] - truth[2]));
        }
        if (fitScale)
            EXPECT_LT(worst, 1e-6);
        else
            EXPECT_GT(worst, 1.0);
    }
    // A request that names no reference falls back to the first chunk of the list.
    ChunkAlignmentRequest missing;
    EXPECT_EQ(referenceIndex(missing, {other, reference}), 0u);
}
