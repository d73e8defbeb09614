#include "algorithm/matching/chunk_alignment.h"

#include <stdexcept>
#include <string>

#include "algorithm/sfm/part_aligner.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"

namespace {

vector3<double> applyMatrix(const matrix4x4<double>& T, const vector3<double>& p) {
    double out[4];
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
        request.transforms[chunks[i]->key()] = product(aligner.parts[i].transform, chunks[i]->transform().matrix());
    }
}

void alignChunksByMarkers(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks,
                          const KeySet& markers) {
    // A marker takes part when it has a position that is a point: a direction (w = 0) is no world position.
    const auto located = [&](const std::shared_ptr<Frame>& frame) {
        std::vector<std::pair<std::string, vector3<double>>> out;
        if (!frame) return out;
        const auto list = markers.empty() ? frame->markers(1) : frame->markersByKeys(markers);
        for (const auto& marker : list) {
            if (!marker || !marker->hasPosition(false)) continue;
            const std::array<double, 4> p = marker->position(false, false);
            if (p[3] == 0) continue;
            out.emplace_back(marker->markerBase()->label(), vector3<double>(p[0] / p[3], p[1] / p[3], p[2] / p[3]));
        }
        return out;
    };
    std::map<std::pair<std::string, std::size_t>, uint64_t> ids;
    std::vector<std::vector<std::pair<uint64_t, vector3<double>>>> observations(chunks.size());
    for (std::size_t j = 0; j < chunks.size(); ++j) {
        const matrix4x4<double> T = chunks[j]->transform().matrix();
        for (std::size_t f = 0; f < chunks[j]->frameCount(); ++f)
            for (const auto& [label, position] : located(chunks[j]->frameAt(f))) {
                const uint64_t id = ids.emplace(std::make_pair(label, f), ids.size()).first->second;
                observations[j].emplace_back(id, applyMatrix(T, position));
            }
    }
    PartAligner aligner(chunks.size(), ids.size());
    for (std::size_t j = 0; j < chunks.size(); ++j) {
        aligner.parts[j].estimateScale = request.fitScale;
        for (const auto& [id, world] : observations[j])
            aligner.parts[j].observations.push_back(PartAligner::Observation{id, world[0], world[1], world[2]});
    }
    aligner.align(referenceIndex(request, chunks));
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (aligner.parts[i].placed)
            request.transforms[chunks[i]->key()] = product(aligner.parts[i].transform, chunks[i]->transform().matrix());
}
