#pragma once

// A dense point cloud or laser scan of a frame. The points live in octree stores (the tiles); the asset
// holds their list, the coordinate system and transform that place them, the colour bands, the statistics
// kept current by a worker thread, the view state (selection and filters) and the history of edits that
// reach the store when the cloud is stored.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/signal.h"
#include "crs/coordinate_system.h"
#include "document/asset.h"
#include "document/point_cloud_statistics.h"
#include "document/point_cloud_store.h"
#include "geom/matrix.h"
#include "image/metadata/meta_data.h"

class Camera;
class CrsTransformer;
class PointCloudCmd;
class Trajectory;
using PointCloudCmdPtr = std::shared_ptr<PointCloudCmd>;
using PointCloudSelectionPtr = std::shared_ptr<PointCloudSelection>;

class PointCloud : public Asset {
public:
    using Tile = PointCloudTile;

    // A new asset in memory: loaded and modified.
    PointCloud();
    // An asset over an existing container file ("dense_cloud.zip"), not loaded yet.
    explicit PointCloud(const std::string& path);
    ~PointCloud() override;

    // ---- Tiles.
    void addTile(const std::shared_ptr<Tile>& tile);
    std::shared_ptr<Tile> firstTile() const;
    std::vector<std::shared_ptr<Tile>> tilesCopy() const;

    // ---- Attributes.
    CoordinateSystem crs() const;
    void setCrs(const CoordinateSystem& crs);
    matrix4x4<double> transform() const;
    void setTransformRecord(const matrix4x4<double>& m);
    void applyTransform(const matrix4x4<double>& m) override;
    std::vector<std::string> bands() const;
    void setBands(const std::vector<std::string>& names);
    int dataType() const { return dataType_.load(); }
    void setDataType(int type) { dataType_.store(type); }
    std::uint32_t color() const { return color_.load(); }
    bool hasColor() const { return hasColor_.load(); }
    void setColor(std::uint32_t color) {
        color_.store(color);
        hasColor_.store(true);
    }
    void copyAppearance(const PointCloud& other);
    std::uint64_t pointCount() const;
    double coordinatePrecision() const;
    bool hasPointColors() const;
    bool hasPointNormals() const;
    bool hasPointIntensity() const;
    bool hasPointConfidence() const;
    bool hasPointReturnIndex() const;
    bool hasPointReturnCount() const;
    bool hasPointScanAngle() const;
    bool hasPointSourceId() const;
    bool hasPointTimestamp() const;
    bool hasPointRowIndex() const;
    bool hasPointColumnIndex() const;
    bool hasPointGridIndex() const { return hasPointRowIndex() && hasPointColumnIndex(); }

    // ---- Coordinates.
    CoordinateSystem internalCrs() const;
    matrix4x4<double> toChunk() const;
    matrix4x4<double> toWorld() const;
    bool isGeoreferenced() const;
    // Whether the points can be placed in chunk coordinates: a coordinate system of the cloud's own shares
    // the chunk's datum; without one, a laser scan must be aligned.
    bool usableInChunk() const;

    // ---- Trajectory and stations of a laser scan.
    std::shared_ptr<Trajectory> trajectory() const;
    void setTrajectory(const std::shared_ptr<Trajectory>& trajectory);
    std::vector<std::shared_ptr<Camera>> scanCameras() const;

    // ---- Metadata with the keys of older versions under their current names.
    MetaData buildMeta() const;
    double resolution() const;

    // ---- Reader conveniences.
    // The box of the points that are not deleted, mapped through the transformer or the matrix.
    bbox3<double> boundingBox(const CrsTransformer& transformer, const ProgressCallback& progress);
    bbox3<double> boundingBoxByMatrix(const matrix4x4<double>& m, const ProgressCallback& progress);
    // A coarse sample from the upper octree levels (more than 1000 points once available), mapped by m.
    void samplePoints(std::vector<vector3<double>>& out, const matrix4x4<double>& m, const ProgressCallback& progress);

    // ---- Asset slots.
    std::int64_t fileCount() const override;  // the weight of the stored data
    std::int64_t modifiedCount() const override;
    std::set<std::string> files() const override;
    bool hasSelection() const override { return selection() != nullptr; }
    // A dense cloud is active as its chunk's default; a laser scan when designated, or when the chunk
    // designates none and it is enabled, aligned and on a usable datum.
    bool isActive() const override;
    // The laser scan tests for any asset: designated, or aligned when the chunk designates none.
    static bool isActiveAsset(const Asset& asset);

    static std::uint32_t defaultColor();
    static void setDefaultColor(std::uint32_t color);

    // ---- Statistics.
    PointCloudStatistics statisticsCopy() const;
    PointCloudStatistics baseStatisticsCopy() const;
    bool statisticsValid() const;
    void setStatistics(const PointCloudStatistics& stats, bool base);
    void updateStatistics(const ProgressCallback& progress);
    // Callers hold the object mutex, except on a copy nobody else sees yet.
    void scheduleStatistics();
    PointCloudThread& statisticsThread() { return *thread_; }

    // ---- Selection and view filters.
    PointCloudSelectionPtr selection() const;
    PointCloudSelectionPtr selectionFilter() const;
    std::set<int> classesFilter() const;
    std::pair<int, int> confidenceFilter() const;
    std::array<bool, 4> returnsFilter() const;
    std::pair<double, double> scanAngleFilter() const;
    PointCloudSelectionPtr scopedSelection(const PointCloudSelectionPtr& selection, bool* invert = nullptr) const;
    void setSelection(const PointCloudSelectionPtr& selection);
    void clearSelection() { setSelection(nullptr); }
    void invertSelection();
    void setSelectionFilter(const PointCloudSelectionPtr& selection);
    void setClassesFilter(const std::set<int>& classes);
    void setConfidenceFilter(const std::pair<int, int>& range);
    void setPointReturnsFilter(bool first, bool middle, bool last, bool single);
    void setScanAngleFilter(const std::pair<double, double>& range);
    void resetFilters();
    bool hasFilter() const;
    std::uint32_t displayColor() const;

    void emitFilterChanged();
    void emitStatisticsChanged();
    void emitSelectionChanged();
    static sigslot::signal<PointCloud*> filterChanged;
    static sigslot::signal<PointCloud*> statisticsChanged;
    static sigslot::signal<PointCloud*> selectionChanged;

    // ---- Edit history.
    void pushCommand(const PointCloudCmdPtr& cmd);
    void undo();
    void redo();
    std::vector<PointCloudCmdPtr> activeCommands() const;
    bool canUndo() const;
    bool canRedo() const;
    PointCloudCmdPtr lastUndoCommand() const;
    PointCloudCmdPtr lastRedoCommand() const;
    PointCloudCmdPtr takeLastCommand();
    void clearCommands();
    // Writes the commands into the stores of the cloud. Each file tile is rewritten into a new file that
    // the running save (or, outside one, an immediate rename) puts in place of the old one; a failure or
    // an abort leaves the old files as they were.
    // `result`, when given, receives the counts of the rewritten store.
    static void applyCommands(const std::shared_ptr<PointCloud>& cloud, const std::vector<PointCloudCmdPtr>& commands,
                              const ProgressCallback& progress, PointCloudStatistics* result = nullptr);

    // ---- Edits built from the view state.
    bool effectiveClasses(const std::set<int>& classes, std::set<int>& out) const;
    void removePoints(const std::set<int>& classes);
    void removeSelectedPoints(const std::set<int>& classes, const ProgressCallback& progress);
    void cropSelectedPoints(const std::set<int>& classes, const ProgressCallback& progress);
    void assignClass(const std::set<int>& classes, int target, const ProgressCallback& progress);
    void assignClassToSelection(const std::set<int>& classes, int target, const ProgressCallback& progress);
    void restorePoints(const std::set<int>& classes, const ProgressCallback& progress);
    void invertNormals(const std::set<int>& classes, const ProgressCallback& progress);
    void alignNormals(const vector3<double>& direction, const std::set<int>& classes, const ProgressCallback& progress);
    void removePointsByConfidence(const std::pair<int, int>& range);
    void removePointsByScanAngle(const std::pair<double, double>& range);

    // ---- Container.
    void load(const ProgressCallback& progress) override;
    void loadFrom(const std::string& path);
    void store(const ProgressCallback& progress) override;
    void storeAs(const std::string& path, const ProgressCallback& progress);
    void writeDocument(const std::string& path);
    std::shared_ptr<PointCloud> copyTo(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<PointCloud> copyInMemory(const ProgressCallback& progress) { return copyTo(std::string(), progress); }
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) override;

    // A copy whose data no longer depend on this asset's files, so that the folder they lie in can be removed.
    std::shared_ptr<PointCloud> detachedCopy(const ProgressCallback& progress) { return copyInMemory(progress); }

private:
    friend class PointCloudThread;
    enum class EditScope { Selection, RequireSelection, Crop, Filter };
    void recordEdit(const std::shared_ptr<PointCloudCmd>& cmd, const std::set<int>& classes, EditScope scope,
                    bool clearAfter);
    void setCommandFilters(PointCloudCmd& cmd) const;
    void installSelectionQuietly(const PointCloudSelectionPtr& selection);
    void afterHistoryChange();
    bbox3<double> mappedBox(const std::function<vector3<double>(const vector3<double>&)>& map,
                            const ProgressCallback& progress);

    std::vector<std::shared_ptr<Tile>> tiles_;
    CoordinateSystem crs_;
    matrix4x4<double> transform_ = matrix4x4<double>::identity();
    std::vector<std::string> bands_;
    std::atomic<int> dataType_{2};
    PointCloudStatistics baseStatistics_;
    PointCloudStatistics statistics_;
    std::atomic<std::uint32_t> color_{0};
    std::atomic<bool> hasColor_{false};

    // The view state is changed by the thread of the views; readers on other threads take copies under
    // viewMutex_ (a shared pointer must not be copied while it is replaced).
    mutable std::mutex viewMutex_;
    PointCloudSelectionPtr selection_;
    PointCloudSelectionPtr selectionFilter_;
    std::set<int> classesFilter_;
    std::pair<int, int> confidenceFilter_;
    std::array<bool, 4> returnsFilter_{true, true, true, true};
    std::pair<double, double> scanAngleFilter_;

    std::vector<PointCloudCmdPtr> undoBuffer_;
    std::vector<PointCloudCmdPtr> redoBuffer_;
    PointCloudCmdPtr lastCommand_;

    std::unique_ptr<PointCloudThread> thread_;
};
