#pragma once

// A textured mesh kept as a hierarchy of tiles in tile package files beside its container. The asset holds
// only the description: the package paths, band names and sample type, a coordinate system and the matrix
// from tile coordinates into that system (or into the chunk when it has none). "tiled_model.zip" holds a
// single doc.xml naming the packages.
//
// Reading the packages belongs to the tiled model engine, above the document: it registers the maker of its
// readers at start-up (setTiledModelReaderFactory).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/data_type.h"
#include "crs/coordinate_system.h"
#include "document/asset.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/channel_layout.h"

class CrsTransformer;
class TiledModel;

class TiledModelReader {
public:
    virtual ~TiledModelReader() = default;
    // Opens the model's first package ("Can't open tiled model: " + path); a model without packages stays
    // unopened and yields nothing.
    virtual void open(const std::shared_ptr<TiledModel>& model) = 0;
    // The box of the geometry under the tile transform, mapped through the transformer.
    virtual bbox3<double> boundingBox(const CrsTransformer& transformer, const matrix4x4<double>& tileTransform) = 0;
    // Points of the model under the tile transform, level by level until more than 1000 are gathered.
    virtual void samplePoints(std::vector<vector3<double>>& points, const matrix4x4<double>& tileTransform) = 0;
};

using TiledModelReaderFactory = std::function<std::unique_ptr<TiledModelReader>()>;
void setTiledModelReaderFactory(TiledModelReaderFactory factory);
// std::runtime_error "No tiled model reader is registered" without a factory.
std::unique_ptr<TiledModelReader> makeTiledModelReader();

class TiledModel : public Asset {
public:
    // A new model in memory: RGB uint8, no packages, identity matrix; loaded and modified.
    TiledModel();
    // A stored model read from the container on first use: neither loaded nor modified.
    explicit TiledModel(const std::string& path);
    ~TiledModel() override;

    std::vector<std::string> bands() const;
    // Drops names equal to "alpha" in any case.
    void setBands(const std::vector<std::string>& bands);
    ChannelLayout channelLayout() const;
    DataType dataType() const;
    void setDataType(DataType type);
    CoordinateSystem crs() const;
    void setCrs(const CoordinateSystem& crs);
    matrix4x4<double> matrix() const;
    void setMatrix(const matrix4x4<double>& matrix);
    std::vector<std::string> tiles() const;
    void addTile(const std::string& path);

    CoordinateSystem worldCrs() const;
    // Tile coordinates to chunk internal coordinates. A chunk transform without an inverse cannot place
    // the model: std::runtime_error "Singular chunk transform" then.
    matrix4x4<double> transform() const;
    // Tile coordinates to world coordinates.
    matrix4x4<double> worldTransform() const;
    void applyTransform(const matrix4x4<double>& matrix) override;

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void saveContainer(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    // A new model whose packages are copied beside the given container path (under their file names, made
    // unique when two share one); null when a copy fails, which then leaves no copied file behind.
    std::shared_ptr<TiledModel> cloneWithFiles(const std::string& containerPath, const ProgressCallback& progress);

    bbox3<double> boundingBox(const matrix4x4<double>& toCrs, const matrix4x4<double>& tileTransform);
    bbox3<double> boundingBox(const CrsTransformer& transformer, const matrix4x4<double>& tileTransform);
    void samplePoints(std::vector<vector3<double>>& points, const matrix4x4<double>& projection,
                      const matrix4x4<double>& tileTransform);

    // The metadata with the build statistics of older versions under their current keys.
    MetaData upgradedMeta() const;

    // 1 plus the bytes of the package files.
    std::uint64_t dataSize() const;
    std::int64_t fileCount() const override { return static_cast<std::int64_t>(dataSize()); }
    std::int64_t modifiedCount() const override { return 0; }
    std::set<std::string> files() const override;

private:
    std::vector<std::string> bands_;
    DataType dataType_ = DT_UINT8;
    std::vector<std::string> tiles_;
    CoordinateSystem crs_;
    matrix4x4<double> matrix_ = matrix4x4<double>::identity();
};
