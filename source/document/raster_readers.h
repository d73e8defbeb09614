#pragma once

// The raster readers that views, exporters and builders use to read a DEM or an orthomosaic window by
// window. The raster engines (the elevation and orthomosaic readers and the band transform reader) live
// above the document library and register themselves at start-up; the assets only put them together.

#include <cstdint>
#include <memory>

class Chunk;
class ColorTransform;
class Elevation;
class Orthomosaic;

// The reader of one frame's orthophoto block files; the orthomosaic engine derives its own.
class OrthophotoSource {
public:
    virtual ~OrthophotoSource();
};

class RasterReader {
public:
    virtual ~RasterReader();
};

// A reader that passes what its source reads through the chunk's raster (band) transform.
class RasterTransform : public RasterReader {
public:
    // Opens over the source and takes its band layout.
    virtual void open(const std::shared_ptr<RasterReader>& source) = 0;
    // The chunk's raster transform settings (band transforms and formula); null applies none.
    virtual void setColorTransform(const std::shared_ptr<const ColorTransform>& transform) = 0;
};

class RasterReaderEngine {
public:
    virtual ~RasterReaderEngine();
    // "Null elevation" / "Null orthomosaic" for a null asset; the readers keep the asset alive.
    virtual std::shared_ptr<RasterReader> openElevation(const std::shared_ptr<Elevation>& elevation, bool flag) = 0;
    virtual std::shared_ptr<RasterReader> openOrthomosaic(const std::shared_ptr<Orthomosaic>& orthomosaic, bool flag,
                                                          bool raw) = 0;
    // "Can't open orthophoto at level " and the level when the camera lacks one.
    virtual std::shared_ptr<RasterReader> openOrthophoto(OrthophotoSource& source, std::uint32_t cameraKey,
                                                         bool flag) = 0;
    virtual std::shared_ptr<RasterTransform> makeRasterTransform() = 0;
};

void setRasterReaderEngine(std::shared_ptr<RasterReaderEngine> engine);
// std::runtime_error "No raster reader engine is registered" without one.
std::shared_ptr<RasterReaderEngine> rasterReaderEngine();

// A band transform reader opened over the source, with the chunk's raster transform settings when a chunk
// is given.
std::shared_ptr<RasterReader> transformedReader(RasterReaderEngine& engine, const std::shared_ptr<RasterReader>& source,
                                                const std::shared_ptr<Chunk>& chunk);
