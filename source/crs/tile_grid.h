#pragma once

// A raster tile pyramid: the coordinate system of the grid, the rectangle that level 0 covers, the tiles of
// level 0 and the pixel size of a tile; each further level doubles the tiles along both axes. Columns and rows
// count from `origin` towards `corner`, so y1 < y0 puts row 0 at the top.

#include <cstdint>
#include <vector>

#include "crs/coordinate_system.h"
#include "geom/bbox.h"
#include "geom/vector.h"

enum TileGridKind : int32_t {
    TileGridGeodetic = 0,
    TileGridGlobalMercator = 1,
    TileGridWebMercator = 2,
    TileGridCustom = 3,
};

struct TileIndex {
    int32_t column = 0;
    int32_t row = 0;
    int32_t level = 0;
    bool operator==(const TileIndex& o) const { return column == o.column && row == o.row && level == o.level; }
};

struct TileRange {
    TileIndex first;
    TileIndex last;
};

class TileGrid {
public:
    TileGrid() = default;
    explicit TileGrid(int32_t preset);

    // Geodetic (EPSG 4326, 2 x 1 root tiles), global Mercator (EPSG 3857, 2 x 2) or web Mercator (EPSG 3857,
    // 1 x 1); other values change nothing. The tile size stays.
    void setPreset(int32_t preset);
    void setCrs(const CoordinateSystem& system) { crs = system; }
    void setCorners(const vector2<double>& first, const vector2<double>& opposite);
    void setRootTiles(uint64_t x, uint64_t y);
    void setTileSize(uint64_t width, uint64_t height);

    bbox2<double> bounds() const;
    // One tile's width and height in grid units at the level; always positive.
    vector2<double> tileSpan(int32_t level) const;
    // Grid units per pixel.
    vector2<double> resolution(int32_t level) const;
    void tileCorners(const TileIndex& tile, int dx, int dy, vector2<double>& a, vector2<double>& b) const;
    void tileBox(const TileIndex& tile, vector2<double>& a, vector2<double>& b) const;
    // False for a point outside the grid (the tile is then left as it was).
    bool tileAt(const vector2<double>& point, int32_t level, TileIndex& tile) const;

    int32_t kind = TileGridCustom;
    CoordinateSystem crs;
    vector2<double> origin{0, 0};
    vector2<double> corner{0, 0};
    uint64_t rootTilesX = 0;
    uint64_t rootTilesY = 0;
    uint64_t tileWidth = 256;
    uint64_t tileHeight = 256;
};

// The tiles of the level that cover the rectangle of corners a and b given in the source system, clamped to
// the grid. Throws std::runtime_error "bad range" when b's row comes before a's.
TileRange tileRange(const TileGrid& grid, vector2<double> a, vector2<double> b, const CoordinateSystem& source,
                    int32_t level);
// The same for corners given in another grid's coordinates, clamped into this grid's bounds first.
TileRange clampedTileRange(const TileGrid& grid, vector2<double> a, vector2<double> b, const TileGrid& source,
                           int32_t level);
// By level, then row, then column.
void sortTiles(std::vector<TileIndex>& tiles);
