#pragma once

// An elevation model of a frame: a raster of float heights kept as TIFF tile files in a pyramid of levels,
// georeferenced by a projection and an extent, with a display style and editing patches (fills and
// breaklines attached to shapes) that apply whenever a window is read. The container "elevation.zip" holds
// only a doc.xml naming the tile files beside it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/palette.h"
#include "crs/ortho_projection.h"
#include "document/asset.h"
#include "document/object_key.h"
#include "geom/bbox.h"
#include "geom/vector.h"
#include "image/any_image.h"

class DocNode;
class RasterReader;

class Elevation : public Asset {
public:
    class Patch;
    class PatchFill;
    class PatchBreakline;
    using PatchPtr = std::shared_ptr<Patch>;
    using PatchMap = std::map<std::int32_t, PatchPtr>;

    struct Tile {
        std::int64_t x = 0;
        std::int64_t y = 0;
        // The first pyramid level of the tile's group.
        std::int64_t level = 0;
        // Where the data lies now, and where the saved project keeps it (they differ after replaceTileFile).
        std::string file;
        std::string storedFile;
    };

    // Change flags of the asset's announcements.
    static constexpr int StyleChanged = 256;
    static constexpr int PatchSet = 512;
    static constexpr int PatchesRemoved = 1024;

    // A new asset in memory: loaded and modified.
    Elevation();
    // A stored model, read from its container on first use.
    explicit Elevation(const std::string& path);
    // Files written for the model that no saved document names yet are removed.
    ~Elevation() override;

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::int64_t fileCount() const override { return static_cast<std::int64_t>(dataSize()); }
    std::int64_t modifiedCount() const override { return isModified() ? 1 : 0; }
    std::set<std::string> files() const override;
    // 1 plus the sizes of the tile files that exist.
    std::uint64_t dataSize() const;

    // ---- Raster geometry at a pyramid level.
    std::int64_t width(std::int64_t level = 0) const;
    std::int64_t height(std::int64_t level = 0) const;
    vector2<double> origin() const { return {left_, top_}; }
    vector2<double> farCorner(std::int64_t level = 0) const;
    // Ground resolution in metres along x and y.
    vector2<double> resolutionAt(std::int64_t level) const;
    double resolution() const;
    // World (projection) coordinates of a level-0 pixel position, and back.
    vector2<double> pixelToWorld(const vector2<double>& pixel) const;
    vector2<double> worldToPixel(const vector2<double>& world) const;

    OrthoProjection projection() const;
    // A projection whose system is not valid is ignored; nothing is marked.
    void setProjection(const OrthoProjection& projection);
    CoordinateSystem crs() const;
    void setExtent(const vector2<double>& topLeft, const vector2<double>& bottomRight);
    void setDimensions(std::int64_t width, std::int64_t height);
    void setTileSize(std::int64_t width, std::int64_t height);
    void setTileLevelCount(std::int64_t count) { tileLevelCount_ = count; }
    void setLevelCount(std::int64_t count) { levelCount_ = count; }
    void setNodataValue(float value) { nodataValue_ = value; }
    void setValueRange(double minValue, double maxValue);
    std::int64_t tileWidth() const { return tileWidth_; }
    std::int64_t tileHeight() const { return tileHeight_; }
    std::int64_t tileLevelCount() const { return tileLevelCount_; }
    std::int64_t levelCount() const { return levelCount_; }
    float nodataValue() const { return nodataValue_; }
    std::pair<float, float> valueRange() const { return {minValue_, maxValue_}; }

    Palette palette() const;
    void setPalette(const Palette& palette);
    std::pair<double, double> legendRange() const { return legendRange_; }
    void setLegendRange(const std::pair<double, double>& range);

    const std::vector<Tile>& tiles() const { return tiles_; }
    void addTile(const Tile& tile) { tiles_.push_back(tile); }
    void replaceTileFile(std::size_t index, const std::string& file);
    bool hasTileData(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;
    // The value range recorded in the tiles of the level's group that overlap the window.
    std::pair<float, float> valueRange(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w,
                                       std::int64_t h) const;
    // Fills a one-channel float image with the window of the level, nodata where no tile lies, patched by
    // the selected patches (all of them without a selection).
    // A raster reader over the model: the elevation engine's reader opened on this asset with the flag,
    // behind a band transform reader. The asset must be held by a shared pointer (std::bad_weak_ptr else).
    std::shared_ptr<RasterReader> reader(bool flag);
    void readRegion(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                    any_image& image, const std::optional<KeySet>& patchSelection = std::nullopt) const;

    MetaData migratedMeta() const;

    // ---- Patches, keyed by the key of their shape.
    PatchMap patches() const;
    PatchPtr patch(std::int32_t key) const;
    bool hasPatch(std::int32_t key) const;
    void setPatch(std::int32_t key, const PatchPtr& patch);
    void removePatch(std::int32_t key);
    void removePatches(const KeySet& keys);
    void clearPatches();
    bool patchesIntersect(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;
    void applyPatches(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                      any_image& image, const KeySet& keys) const;

    // ---- Container.
    void write(const std::string& path);
    void read();
    // A copy whose tile files are copied into the folder of the path; null when a tile cannot be copied.
    std::shared_ptr<Elevation> copyTo(const std::string& path, const ProgressCallback& progress) const;

private:
    void removeUncommittedFiles();
    void markModifiedAndNotify(int flags);

    OrthoProjection projection_;
    double left_ = 0.0, top_ = 0.0, right_ = 0.0, bottom_ = 0.0;
    std::int64_t width_ = 0, height_ = 0;
    std::int64_t tileWidth_ = 4096, tileHeight_ = 4096;
    std::int64_t tileLevelCount_ = 5;
    float nodataValue_ = -32767.0f;
    float minValue_ = 3.4028235e38f, maxValue_ = -3.4028235e38f;
    std::int64_t levelCount_ = 10;
    Palette palette_;
    std::pair<double, double> legendRange_{1.7976931348623157e308, -1.7976931348623157e308};
    std::vector<Tile> tiles_;
    PatchMap patches_;
    std::vector<std::string> uncommittedFiles_;
};
