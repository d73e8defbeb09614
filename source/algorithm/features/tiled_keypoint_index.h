#pragma once

// The tile grid of guided matching: the keypoints of an image reordered, class by class, by square tiles of
// the search radius, with a table of where each tile's points start, so that a guided search reads the points
// of the 3 x 3 tiles around a predicted position as contiguous runs.

#include <cstdint>
#include <memory>
#include <vector>

#include "geom/vector.h"

class Keypoints;

using ClassIndex = std::vector<std::vector<int32_t>>;

// Tile size T = trunc(r), ntw = ceil(width / T), nth = ceil(height / T). For every point of every class its tile
// and its index in the set. "tile out of bounds 3" for a point outside the grid.
void buildTileIndex(const Keypoints& set, ClassIndex& tiles, ClassIndex& points, int32_t& ntw, int32_t& nth, double r);
// The partner points that have a centre (x >= 0) placed in the query image's grid. "keypoints size != centers
// size", "point out of bounds 2: ..." and "tile out of bounds 2: ..." for centres outside the query image.
void mapToTiles(const Keypoints& partner, const Keypoints& query, const std::vector<vector2<float>>& centers,
                ClassIndex& tiles, ClassIndex& points, double r);
// Sorts each class by tile and builds the sorted set (created when null, else cleared) with pointOf (source
// index of each sorted point) and tileOf.
void sortByTile(const Keypoints& source, ClassIndex& tiles, ClassIndex& points, std::shared_ptr<Keypoints>& sorted,
                std::vector<int32_t>& pointOf, std::vector<int32_t>& tileOf);
// One block of ntw x nth entries per class: entry t is the position within the class of the first point whose
// tile is not below t.
void buildTileStarts(const Keypoints& sorted, const std::vector<int32_t>& tileOf, int32_t ntw, int32_t nth,
                     std::vector<int>& table);

// Centres of the partner's full set in the query image, predicted from the first-pass matches (partner guide
// point, query guide point) of the two guide sets; (-1, -1) for points without a prediction. `seed` seeds the
// homography search.
void predictCenters(const Keypoints& partnerGuide, const Keypoints& queryGuide, const Keypoints& partner,
                    const std::vector<std::pair<int32_t, int32_t>>& firstPass, std::vector<vector2<float>>& centers,
                    uint32_t seed = 0);

// The coarse tile side of a guide set: sqrt(w h 16 / N / pi).
double coarseTileSize(const Keypoints& guide);
