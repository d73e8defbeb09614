#pragma once

// Correction grids of the coordinate engine: a raster of 32-bit float samples over a horizontal coordinate
// system giving at any point up to three offsets (x, y and z: a longitude or easting shift, a latitude or
// northing shift, a geoid undulation or height shift). Grids come from multi-page GeoTIFF grid files (each
// page a level: the base grid, then subgrids) or are constant. Samples are read through a process-wide cache
// of tiles shared by every grid.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crs/coordinate_system.h"
#include "geom/vector.h"
#include "image/any_image.h"

struct GeodeticGridLevel {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::uint64_t tileColumns = 0;
    std::uint64_t tileRows = 0;
    // Outer edges of the first column and row (x0, y0) and of the last ones (x1, y1); y1 may be below y0.
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    // The no-data value (the largest float when the page declares none); the constant of a constant level.
    float value = 0.0f;
    std::uint64_t bands = 0;
};

class GeodeticGrid {
public:
    // The grid file; empty for a constant grid.
    std::string path;
    // The system of the grid's axes, in which points are sampled.
    CoordinateSystem crs;
    // The system the offsets lead to.
    CoordinateSystem targetCrs;
    // The band of each offset, -1 for none, and the factor that multiplies it.
    std::int64_t xBand = -1, yBand = -1, zBand = -1;
    double xFactor = 0.0, yFactor = 0.0, zFactor = 0.0;
    std::vector<GeodeticGridLevel> levels;
    // -1 until registered; then unique in the process and never reused.
    std::int32_t id = -1;

    GeodeticGrid() = default;
    GeodeticGrid(const GeodeticGrid&) = delete;
    GeodeticGrid& operator=(const GeodeticGrid&) = delete;
    // A registered grid's tiles leave the shared cache with it.
    ~GeodeticGrid();

    // True when the file is a grid file this reader understands. Throws file_io_error "Can't open file: "
    // when the file cannot be opened, and the TIFF reader's error for a page that cannot be read.
    bool load(const std::string& path);
    // A grid without samples that relates the two systems by the constant offset (0, 0, value).
    bool initConstant(const CoordinateSystem& crs, const CoordinateSystem& targetCrs, double value);
    // The three offsets at (x, y) in the grid's system, each multiplied by its factor; false outside the grid
    // or on a no-data sample (out is then not to be used).
    bool sampleOffsets(double x, double y, vector3<double>& out) const;
};

// Gives the grid the next id of the process; called once, when the grid is first stored in a lookup context.
void registerGrid(GeodeticGrid& grid);

class GeodeticGridCache {
public:
    static GeodeticGridCache& instance();

    // One value per requested band (0 for a band the level lacks); false outside the chosen level, on a
    // no-data sample, on a level of one row or column, or on an empty tile.
    bool sample(const GeodeticGrid& grid, const std::vector<std::int64_t>& bands, double x, double y,
                std::vector<double>& out);
    // The tile (pixel-interleaved 32-bit floats), read from the grid file on a miss; empty when the file
    // yields no float tile.
    any_image tile(const GeodeticGrid& grid, std::uint32_t level, std::uint32_t column, std::uint32_t row);
    // Drops every stored tile of the grid.
    void purgeGrid(const GeodeticGrid& grid);
    // How many tiles of the grid id the cache holds.
    std::size_t storedTiles(std::int32_t gridId);

    static constexpr std::size_t capacity = 128;

private:
    friend void registerGrid(GeodeticGrid& grid);
    struct Key {
        std::int32_t grid, level, column, row;
        bool operator<(const Key& o) const;
        bool operator==(const Key& o) const;
    };
    struct Entry {
        any_image tile;
        std::list<Key>::iterator recency;
    };
    void lock();
    void unlock();
    any_image readTile(const GeodeticGrid& grid, std::uint32_t level, std::uint32_t column, std::uint32_t row);

    std::map<Key, Entry> tiles_;
    std::list<Key> recency_;  // least recently used first
    std::int32_t nextId_ = 0;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
};
