/*
 * Checks that whole chunks are brought together by cameras with equal labels, and that runs which
 * make no sense are refused. Helpers build chunks whose cameras have known centres, the task is
 * applied to the document, and the centres are then compared in world coordinates, through each
 * chunk's own transform. Alignment moves the chunk transform, so comparing camera poses directly
 * would show nothing.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "photo_test_support.h"

using photo_test::CapturedStream;
using photo_test::makeTask;

namespace {

// A pose without rotation, so the camera centre is just the fourth column. Also serves as a plain
// shift for a chunk transform.
matrix4x4<double> at(const vector3<double>& centre) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i) m(i, 3) = centre[i];
    return m;
}

// Cameras labelled c0.. at the given centres (chunk coordinates).
std::shared_ptr<Chunk> chunkWithCameras(const std::shared_ptr<Workspace>& document,
                                        const std::vector<vector3<double>>& centres, const std::string& prefix = "c") {
    const auto chunk = document->addChunk();
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const auto camera = chunk->addCamera();
        camera->setLabel(prefix + std::to_string(i));
        camera->setTransform(at(centres[i]));
    }
    return chunk;
}

// Applies the chunk matrix to the centre without dividing by the fourth component, which holds as
// long as the matrix is affine.
vector3<double> worldCentre(const std::shared_ptr<Chunk>& chunk, std::size_t index) {
    const matrix4x4<double> m = chunk->transform().matrix();
    const vector3<double> c = chunk->cameraAt(index)->center();
    vector3<double> out{};
    for (int r = 0; r < 3; ++r) out[r] = m(r, 0) * c.x + m(r, 1) * c.y + m(r, 2) * c.z + m(r, 3);
    return out;
}

}  // namespace

// Camera based: the second chunk, a scaled and shifted copy of the reference, is placed onto it; a chunk that
// shares no camera label keeps the transform it had, with a warning.
TEST(AlignChunksTask, CamerasOfEqualLabelsCoincide) {
    const auto document = Workspace::create();
    const std::vector<vector3<double>> centres = {{0, 0, 0}, {10, 0, 0}, {10, 10, 1}, {0, 10, 2}, {5, 5, 8}};
    const auto reference = chunkWithCameras(document, centres);
    std::vector<vector3<double>> moved;
    // Half the size and shifted: (10, 10, 1) becomes (8, 1, 1.5). Undoing it takes a scale of 2,
    // so a rigid fit could not pass.
    for (const auto& c : centres) moved.push_back(c * 0.5 + vector3<double>{3, -4, 1});
    const auto second = chunkWithCameras(document, moved);
    // Same centres but labels other0 to other4, so matching by position instead of by label would
    // be noticed.
    const auto stranger = chunkWithCameras(document, centres, "other");
    Transform kept;
    kept.setMatrix(at({1, 2, 3}));
    stranger->setTransform(kept);

    // The warning goes to the error stream during the run, so the capture starts first.
    CapturedStream errors(std::cerr);
    makeTask("AlignChunks", {{"method", Variant(2)}, {"reference", Variant(std::uint32_t(reference->key()))}})
        ->applyToDocument(document, ProgressCallback());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const vector3<double> placed = worldCentre(second, i), expected = worldCentre(reference, i);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(placed[r], expected[r], 1e-6) << i;
    }
    EXPECT_EQ(stranger->transform().matrix(), kept.matrix());
    EXPECT_NE(errors.text().find("Warning: 1 of 3 chunks could not be aligned"), std::string::npos) << errors.text();
}

TEST(AlignChunksTask, RefusedRuns) {
    const auto document = Workspace::create();
    const auto only = chunkWithCameras(document, {{0, 0, 0}, {1, 0, 0}});
    try {
        makeTask("AlignChunks", {{"method", Variant(2)}})->applyToDocument(document, ProgressCallback());
        // Reached only if nothing was thrown; without it a run that wrongly succeeds would pass
        // the test.
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Operation not applicable");
    }
    // A second chunk with the same labels removes the reason for the first refusal, so the next
    // error can be due to the method number.
    chunkWithCameras(document, {{0, 0, 0}, {1, 0, 0}});
    try {
        makeTask("AlignChunks", {{"method", Variant(3)}})->applyToDocument(document, ProgressCallback());
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Invalid alignment method");
    }
    EXPECT_FALSE(makeTask("AlignChunks", {{"method", Variant(1)}})->isApplicableToDocument(document));
    // Neither refused run may leave a transform on the chunk.
    EXPECT_FALSE(only->transform().hasScale);
}
