/*
 * Converts between coordinates and tile indices of a raster pyramid. Tile arithmetic uses the
 * signed distance from origin to corner, so a grid whose y runs downwards needs no special case;
 * bounds alone sorts the two points. A point outside the grid is rejected by tileAt but pulled to
 * the nearest border tile by tileRange. clampedTileRange moves its corners into the grid's bounds
 * and then relies on tileRange for the transformation and the indices.
 */
#include "crs/tile_grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Computed in double, so deep levels do not overflow an integer; 2 root tiles at level 3 give 16.
double levelCount(uint64_t root, int32_t level) { return double(root) * std::ldexp(1.0, level); }

// u or v of a point along one axis, clamped into the grid's tiles.
int32_t clampedCell(double p, double p0, double p1, double count) {
    // From -180 to 180 with 4 tiles, 100 gives 3.11 and so tile 3, while 180 gives 4 and is
    // clamped to 3. NaN ends up in tile 0.
    const double u = (p - p0) * count / (p1 - p0);
    if (!(u >= 0))
        return 0;
    return int32_t(std::min(std::trunc(u), count - 1));
}

}  // namespace

TileGrid::TileGrid(int32_t preset) { setPreset(preset); }

void TileGrid::setPreset(int32_t preset) {
    if (preset == TileGridGeodetic) {
        crs = CoordinateSystem(4326);
        origin = {-180, 90};
        corner = {180, -90};
        rootTilesX = 2, rootTilesY = 1;
    } else if (preset == TileGridGlobalMercator || preset == TileGridWebMercator) {
        crs = CoordinateSystem(3857);
        const double a = crs.baseDatum().ellipsoid.semiMajorAxis;
        // Half the equator's length, which makes the projected world a square centred on (0, 0).
        const double half = M_PI * a;
        origin = {-half, half};
        corner = {half, -half};
        rootTilesX = rootTilesY = preset == TileGridGlobalMercator ? 2 : 1;
    } else {
        // Leaves before kind is assigned, so an unknown preset keeps the previous kind as well.
        return;
    }
    kind = preset;
}

void TileGrid::setCorners(const vector2<double>& first, const vector2<double>& opposite) {
    origin = first;
    corner = opposite;
}

void TileGrid::setRootTiles(uint64_t x, uint64_t y) { rootTilesX = x, rootTilesY = y; }

void TileGrid::setTileSize(uint64_t width, uint64_t height) { tileWidth = width, tileHeight = height; }

bbox2<double> TileGrid::bounds() const {
    return bbox2<double>(std::min(origin.x, corner.x), std::min(origin.y, corner.y), std::max(origin.x, corner.x),
                         std::max(origin.y, corner.y));
}

vector2<double> TileGrid::tileSpan(int32_t level) const {
    const bbox2<double> b = bounds();
    // For the geodetic preset, level 1 has 4 x 2 tiles of 90 by 90 degrees.
    return {(b.x1 - b.x0) / levelCount(rootTilesX, level), (b.y1 - b.y0) / levelCount(rootTilesY, level)};
}

vector2<double> TileGrid::resolution(int32_t level) const {
    const vector2<double> span = tileSpan(level);
    return {span.x / double(tileWidth), span.y / double(tileHeight)};
}

void TileGrid::tileCorners(const TileIndex& tile, int dx, int dy, vector2<double>& a, vector2<double>& b) const {
    // The steps carry the grid's direction. In the geodetic preset at level 1 they are 90 and -90,
    // so column 2, row 1 starts at (0, 0) and its opposite corner is (90, -90).
    const double sx = (corner.x - origin.x) / levelCount(rootTilesX, tile.level);
    const double sy = (corner.y - origin.y) / levelCount(rootTilesY, tile.level);
    a = {origin.x + tile.column * sx, origin.y + tile.row * sy};
    b = {a.x + dx * sx, a.y + dy * sy};
}

void TileGrid::tileBox(const TileIndex& tile, vector2<double>& a, vector2<double>& b) const {
    tileCorners(tile, 1, 1, a, b);
}

bool TileGrid::tileAt(const vector2<double>& point, int32_t level, TileIndex& tile) const {
    const double n = levelCount(rootTilesX, level), m = levelCount(rootTilesY, level);
    const double u = (point.x - origin.x) * n / (corner.x - origin.x);
    if (!(u >= 0))
        return false;
    const double v = (point.y - origin.y) * m / (corner.y - origin.y);
    // The origin's edges belong to the grid and the opposite edges do not, so neighbouring tiles
    // never share a point.
    if (!(v >= 0) || u >= n || v >= m)
        return false;
    tile = {int32_t(u), int32_t(v), level};
    return true;
}

TileRange tileRange(const TileGrid& grid, vector2<double> a, vector2<double> b, const CoordinateSystem& source,
                    int32_t level) {
    // Corners exactly on tile borders must not reach into the neighbouring tiles.
    const double w = (b.x - a.x) / 512, h = (b.y - a.y) / 512;
    // The inset is signed and thus works for either direction. A box from -180 to 0 on two
    // geodetic root columns ends at -0.35, in column 0; without the inset, 0 would fall into
    // column 1.
    a.x += w, b.x -= w, a.y += h, b.y -= h;
    // If either system is invalid, the corners are taken as grid coordinates already.
    if (source.isValid() && grid.crs.isValid()) {
        a = CoordinateSystem::transform2D(a, source, grid.crs);
        b = CoordinateSystem::transform2D(b, source, grid.crs);
    }
    const double n = levelCount(grid.rootTilesX, level), m = levelCount(grid.rootTilesY, level);
    TileRange range;
    range.first = {clampedCell(a.x, grid.origin.x, grid.corner.x, n), clampedCell(a.y, grid.origin.y, grid.corner.y, m),
                   level};
    range.last = {clampedCell(b.x, grid.origin.x, grid.corner.x, n), clampedCell(b.y, grid.origin.y, grid.corner.y, m),
                  level};
    // Happens when a and b run against the grid's row direction. Columns are not checked.
    if (range.last.row < range.first.row)
        throw std::runtime_error("bad range");
    return range;
}

TileRange clampedTileRange(const TileGrid& grid, vector2<double> a, vector2<double> b, const TileGrid& source,
                           int32_t level) {
    const double epsilon = 2.220446049250313e-16;
    const bbox2<double> box = grid.bounds();
    for (vector2<double>* p : {&a, &b}) {
        // std::clamp needs a lower limit that does not exceed the upper one, so the grid must have
        // an extent on both axes.
        p->x = std::clamp(p->x, box.x0 + epsilon, box.x1 - epsilon);
        p->y = std::clamp(p->y, box.y0 + epsilon, box.y1 - epsilon);
    }
    return tileRange(grid, a, b, source.crs, level);
}

void sortTiles(std::vector<TileIndex>& tiles) {
    std::sort(tiles.begin(), tiles.end(), [](const TileIndex& l, const TileIndex& r) {
        if (l.level != r.level)
            return l.level < r.level;
        if (l.row != r.row)
            return l.row < r.row;
        return l.column < r.column;
    });
}
