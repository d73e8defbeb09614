/*
 * Registers chunks to a reference chunk through cameras that carry the same label. Each chunk
 * contributes its aligned camera centres in world coordinates, the part aligner fits the parts
 * together, and the resulting motion is combined with the matrix the chunk already had.
 */
#include "algorithm/matching/chunk_alignment.h"

#include <stdexcept>
#include <string>

#include "algorithm/sfm/part_aligner.h"
#include "document/camera_base.h"
#include "document/chunk.h"

namespace {

vector3<double> applyMatrix(const matrix4x4<double>& T, const vector3<double>& p) {
    double out[4];
    // Homogeneous transform: the division by the fourth component below also covers matrices whose
    // last row is not 0 0 0 1.
    for (int r = 0; r < 4; ++r) out[r] = T(r, 0) * p[0] + T(r, 1) * p[1] + T(r, 2) * p[2] + T(r, 3);
    return vector3<double>(out[0] / out[3], out[1] / out[3], out[2] / out[3]);
}

matrix4x4<double> product(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

}  // namespace

std::size_t referenceIndex(const ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i] && chunks[i] == request.reference) index = i;
    return index;
}

void alignChunksByCameras(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks) {
    // Dense ids by label: labels A, B, A give 0 and 1, the repeat keeping 0. All chunks are
    // numbered first because the aligner is sized by the total.
    std::map<std::string, uint64_t> ids;
    for (const auto& chunk : chunks)
        for (const auto& camera : chunk->cameras(64)) ids.emplace(camera->label(), ids.size());
    PartAligner aligner(chunks.size(), ids.size());
    for (std::size_t j = 0; j < chunks.size(); ++j) {
        const matrix4x4<double> T = chunks[j]->transform().matrix();
        auto& part = aligner.parts[j];
        part.estimateScale = request.fitScale;
        for (const auto& camera : chunks[j]->cameras(64)) {
            if (!camera->enabled() || !camera->isAligned(false)) continue;
            const vector3<double> world = applyMatrix(T, camera->center());
            part.observations.push_back(PartAligner::Observation{ids.at(camera->label()), world[0], world[1], world[2]});
        }
    }
    aligner.align(referenceIndex(request, chunks));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!aligner.parts[i].placed) continue;
        // The aligner saw points already moved by the old matrix, so its transform is applied
        // after it, from the left.
        request.transforms[chunks[i]->key()] = product(aligner.parts[i].transform, chunks[i]->transform().matrix());
    }
}

void alignChunksByMarkers(ChunkAlignmentRequest&, const std::vector<std::shared_ptr<Chunk>>&, const KeySet&) {
    throw std::runtime_error("Marker based chunk alignment is not supported yet");
}
