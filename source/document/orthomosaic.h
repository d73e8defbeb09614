#pragma once

// An orthomosaic of a frame: a georeferenced raster pyramid kept as tiled TIFF files in the asset's folder
// (each file holds a group of levels, image and alpha directories per level), the orthophoto block files
// the editing tools repaint from, and the patches users attach to shapes. The container orthomosaic.zip
// holds only doc.xml, which names those files.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crs/ortho_projection.h"
#include "document/asset.h"
#include "image/any_image.h"
#include "image/channel_layout.h"
#include "image/metadata/meta_data.h"

class OrthophotoSource;
class RasterReader;

class Orthomosaic : public Asset {
public:
    struct Tile {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::uint64_t level = 0;
        std::string path;
        std::string mask;
        std::string storedPath;
        std::string storedMask;
    };

    struct Patch {
        std::set<std::uint32_t> image_keys;
        bool excluded = false;
        bool inpaint = false;
    };

    static constexpr int OrthophotoBlocksChanged = 512;
    static constexpr int PatchesChanged = 1024;

    // A new asset in memory: loaded and modified.
    Orthomosaic();
    // An asset over an existing container ("orthomosaic.zip"), read on first use.
    explicit Orthomosaic(const std::string& path);
    ~Orthomosaic() override;

    // ---- Level geometry (level 0 = full resolution).
    std::uint64_t width(std::uint64_t level = 0) const;
    std::uint64_t height(std::uint64_t level = 0) const;
    vector2<double> origin(std::uint64_t level = 0) const;
    vector2<double> farCorner(std::uint64_t level = 0) const;
    double resolution(std::uint64_t level = 0) const;
    std::uint64_t levelForResolution(double metres) const;

    // ---- Build parameters (plain stores while a new orthomosaic is filled).
    void setSize(std::uint64_t w, std::uint64_t h) {
        width_ = w;
        height_ = h;
    }
    void setTileSize(std::uint64_t w, std::uint64_t h) {
        tileWidth = w;
        tileHeight = h;
    }
    void setTileLevelCount(std::uint64_t n) { tileLevelCount = n; }
    void setLevelCount(std::uint64_t n) { levelCount = n; }
    void setExtent(const vector2<double>& topLeft, const vector2<double>& bottomRight) {
        left = topLeft.x;
        top = topLeft.y;
        right = bottomRight.x;
        bottom = bottomRight.y;
    }
    void setBlendingMode(int mode) { blendingMode = mode; }
    void setRefineSeamlines(bool value) { refineSeamlines = value; }
    void setRefineRoofEdges(bool value) { refineRoofEdges = value; }
    void setSeamlinesDownscaleLevel(int value) { seamlinesDownscaleLevel = value; }
    void setHoleFillingDepth(int value) { holeFillingDepth = value; }
    void setGhostingFilter(bool value) { ghostingFilter = value; }
    void setDataType(int type) { dataType = type; }
    void copyBuildParams(const Orthomosaic& other);

    // ---- Tiles (no lock: filled before the orthomosaic is installed, read while nobody changes them).
    std::vector<Tile>& tiles() { return tiles_; }
    const std::vector<Tile>& tiles() const { return tiles_; }
    void addTile(const Tile& tile) { tiles_.push_back(tile); }
    // Replaces a tile's image (or camera-key map) by a newly written file, committed at the next store.
    void setTilePath(std::size_t index, const std::string& path);
    void setTileMask(std::size_t index, const std::string& path);
    void removeTempFiles();

    // ---- Projection and bands.
    void setProjection(const OrthoProjection& projection);
    OrthoProjection crs() const;
    std::vector<std::string> bands() const;
    void setBands(const std::vector<std::string>& names);
    ChannelLayout tileBands() const;

    // ---- Orthophoto blocks.
    bool hasOrthophotos() const;
    std::vector<std::string> orthophotoBlocks() const;
    void addOrthophotoBlock(const std::string& path);
    void clearOrthophotos();

    // ---- Patches.
    std::shared_ptr<Patch> patch(int shapeId) const;
    bool hasPatch(int shapeId) const;
    std::set<int> patchKeys() const;
    void setPatch(int shapeId, const std::shared_ptr<Patch>& patch);
    void removePatches(const std::set<int>& shapeIds);
    void removePatch(int shapeId) { removePatches({shapeId}); }
    void clearPatches();

    // ---- Asset slots.
    std::int64_t fileCount() const override;
    std::int64_t modifiedCount() const override { return isModified() ? 1 : 0; }
    std::set<std::string> files() const override;
    MetaData buildMeta() const;

    // ---- Container.
    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void writeContainer(const std::string& target);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    std::shared_ptr<Orthomosaic> copyToFrame(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                             const ProgressCallback& progress);
    std::shared_ptr<Orthomosaic> cloneInto(const std::string& target, const KeyMap* cameraKeys,
                                           const ProgressCallback& progress);

    // ---- Reading the raster.
    void readImage(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                   any_image& image) const;
    void readMask(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                  any_image& mask) const;
    void readTile(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                  any_image& image, any_image& mask) const;
    void readCameraKeys(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, any_image& keys) const;
    std::uint32_t cameraKeyAt(const vector2<double>& point) const;
    // The boundaries between the areas of different camera keys inside a region of level 0, in projection
    // coordinates. With `rasterBorder` the raster's own edges are drawn where the region reaches them; the
    // region's cut edges never are.
    void cameraKeyOutlines(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, bool rasterBorder,
                           std::vector<std::vector<vector2<double>>>& polygons) const;
    // A raster reader over the whole orthomosaic, through the chunk's raster transform unless raw. The
    // asset must be held by a shared pointer (std::bad_weak_ptr else); the reader keeps it alive.
    std::shared_ptr<RasterReader> reader(bool flag, bool raw);
    // A raster reader over one camera's orthophoto in the source, always through the chunk's raster
    // transform when there is a chunk.
    std::shared_ptr<RasterReader> orthophotoReader(OrthophotoSource& source, std::uint32_t cameraKey, bool flag);
    bool hasTileData(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) const;
    // The TIFF directory that holds the image of a level in the tiles of its group (its alpha follows).
    std::uint64_t tileDirectory(std::uint64_t level) const;

    // Fields the building and editing code reads and sets directly.
    double left = 0, top = 0, right = 0, bottom = 0;
    std::uint64_t tileWidth = 4096;
    std::uint64_t tileHeight = 4096;
    std::uint64_t tileLevelCount = 5;
    std::uint64_t blockWidth = 128;
    std::uint64_t blockHeight = 128;
    std::uint32_t compressionQuality = 90;
    std::uint64_t levelCount = 10;
    int blendingMode = 3;
    bool refineSeamlines = false;
    bool refineRoofEdges = false;
    int seamlinesDownscaleLevel = 3;
    int holeFillingDepth = 4;
    bool ghostingFilter = false;
    int dataType = 2;

private:
    enum ReadParts { ImagePart = 1, MaskPart = 2 };
    void readParts(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                   any_image* image, any_image* mask) const;
    void readDocument(const std::string& path);

    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    OrthoProjection projection_;
    std::vector<std::string> bands_{"Red", "Green", "Blue"};
    std::vector<Tile> tiles_;
    std::vector<std::string> orthophotoBlocks_;
    std::vector<std::string> obsoleteFiles_;
    std::map<int, std::shared_ptr<Patch>> patches_;
    std::vector<std::string> tempFiles_;
};

