#pragma once

// Filling an SFM::Block from a chunk: sensors and antennas, cameras with their stations and images, laser-scan
// stations, components with their membership trees, control points and scale bars from the markers, and the
// tie point projections with their stored points. Loading is incremental: a record whose chunk id the block
// already holds is not loaded again, so a second call with a larger selection appends only the new objects.
//
// Every document index that reaches the block is checked first; a camera, marker or tie point that names a
// missing sensor, image or track, or a value that is not finite, is refused with an error naming the object.

#include "algorithm/sfm/block.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <map>
#include <set>
#include <utility>

class Chunk;
class PointCloud;

namespace SFM {

// (object kind, key) pairs; the loader reads kinds 6 (cameras) and 22 (point clouds) and ignores the rest.
using ObjectSelection = std::set<std::pair<int32_t, int32_t>>;
// Image id pairs (kind, key) with the number of matches they share; a count of 0 is ignored.
using CandidatePairs = std::map<std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>>, uint32_t>;

// The scanner's local origin and frame at a measurement time, in the coordinates of a cloud's measured points.
// An unbound sampler (a cloud without trajectory) gives the zero origin and the identity frame.
class TrajectorySampler {
public:
    virtual ~TrajectorySampler() = default;
    virtual void attach(const PointCloud& cloud) { (void)cloud; }
    virtual void sample(double time, vector3<double>& origin, matrix3x3<double>& frame) const {
        (void)time;
        origin = vector3<double>();
        frame = matrix3x3<double>::identity();
    }
};
// Replaces the maker of the samplers that laser scan measurements use (an empty function: unbound samplers).
void setTrajectorySamplerFactory(std::function<std::unique_ptr<TrajectorySampler>()> factory);

// The weight matrix of six values (a rotation vector and three row scales; all 0: the identity), and back.
matrix3x3<float> weightMatrixFromValues(const float* values);
void weightValuesFromMatrix(const matrix3x3<float>& matrix, float* values);

// The cameras of the chunk that pass the camera filter mask (kind 6) and the point clouds that pass the point
// cloud mask (kind 22): the selection of a whole-chunk alignment or optimisation.
ObjectSelection chunkSelection(Chunk& chunk, int cameraMask = 64, unsigned pointCloudMask = 8);

// Sets tiePointWeight, loads the selected objects, imports the component transforms and initialises the
// control points. Tie points are loaded by loadTiePoints afterwards.
void loadChunk(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params);
// The incremental part of loadChunk; block expansion calls it with a larger selection.
void loadObjects(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params);
// Rebuilds controlPoints and scalebars from the chunk's markers and scale bars for the block's images: per frame,
// per marker in key order, one control point per component. A control point's key holds its frame's position
// (high 12 bits) and its marker's key (low 20 bits), so that keys ascend and the write-back finds the marker.
void loadControlPoints(Block& block, Chunk& chunk);
// Reads the tie point projections of the block's images and the stored points of the chunk.
void loadTiePoints(Block& block, Chunk& chunk, const Params& params);
// Block expansion's reload: keeps the projections held and reads those of the new images only.
void reloadProjections(Block& block, Chunk& chunk, const std::set<std::pair<int32_t, int32_t>>& newImages,
                       const Params& params);
// One point per track and component seen by at least two images of that component (coordinates zero).
void createTrackPoints(Block& block);
// After an expansion reload: one component, new cameras and stations unplaced, control points rebuilt.
void finishExpansion(Block& block, Chunk& chunk, uint32_t firstNewCamera, uint32_t firstNewStation);

// Trims every membership tree to the cameras of its component and flattens a lone group.
void normalizeComponentMembers(Block& block);

// Widens an aligned block by its neighbours for triangulation, then drops every added record again.
void expand(Block& block, Chunk& chunk, const CandidatePairs& pairs, const Params& params);
ObjectSelection expansionSelection(const Block& block, const CandidatePairs& pairs, Chunk& chunk);
// Keeps the valid finite points and renumbers their tracks.
void compactPoints(Block& block);

// "<pixel> px, <spatial> vx", each part only when above 0.
void printPxVx(std::ostream& out, const ResidualThresholds& thresholds);

}  // namespace SFM
