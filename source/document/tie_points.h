#pragma once

// The sparse result of photo alignment held by a frame: one colour per track (a feature matched across
// images), the 3D tie points of each camera component, and per camera or point cloud and keypoint type the
// observations of the tracks (projections). The keypoint blocks of the matching and the edit history sit
// beside them.
//
// The bulky data lives in the asset's container and in memory in shared payloads. Loading the asset reads
// only the index; each payload reads its member the first time somebody asks for it. A payload handed out
// stays valid and unchanged: edits that add, remove or renumber records build a new payload and install it;
// only the valid and selected flags and, under a transform, point coordinates change in place (under the
// asset's edit lock, which stores hold too, so that a store never writes a half-changed set).

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "document/asset.h"
#include "document/range_set.h"
#include "document/selection_shape.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"
#include "image/colour/color_array.h"

class Camera;
class CrsTransformer;
class KeypointBlock;
class KeypointSet;
class TiePointsCmd;
class ZipReader;
struct KeypointKey;

// The observations of one owner (camera: type 6, point cloud: type 22) for one keypoint type (1 photos,
// 2 laser scans and point clouds). Ordered by owner, then keypoint type.
struct ProjectionKey {
    ObjectKey owner;
    std::uint32_t keypointType = 0;

    friend bool operator==(const ProjectionKey& a, const ProjectionKey& b) {
        return a.owner == b.owner && a.keypointType == b.keypointType;
    }
    friend bool operator<(const ProjectionKey& a, const ProjectionKey& b) {
        if (a.owner != b.owner) return a.owner < b.owner;
        return a.keypointType < b.keypointType;
    }
};

// 1 for cameras, 2 for point clouds, 0 for other owner types.
std::uint32_t defaultKeypointType(int ownerType);

namespace tie_point_flags {
constexpr std::uint32_t Valid = 0x1;
constexpr std::uint32_t Selected = 0x2;
}  // namespace tie_point_flags

// The record id that marks a record for removal; never a valid track id.
constexpr std::uint32_t kRemovedTrack = 0xFFFFFFFFu;

class TiePoints : public Asset {
public:
    // Where a payload's records are. 0: on disk, only the header and storedCount are valid; 1: read from the
    // container; 2: made or replaced in memory.
    enum DataState : int { OnDisk = 0, Loaded = 1, InMemory = 2 };

    // The header that all payloads share. The counters are read without locks by the accessors and changed
    // under the pool mutex (loads) or the object mutex (stores), hence atomic.
    struct Payload {
        std::atomic<std::uint64_t> memberSize{0};
        std::atomic<std::uint64_t> memberOffset{0};
        std::atomic<int> dataState{InMemory};
        // The number of records of the member while the payload is on disk.
        std::uint64_t storedCount = 0;

        int state() const { return dataState.load(); }
    };

    struct Tracks : Payload {
        ColorArray colors;

        std::uint64_t trackCount() const;
        // Reads "tracks.ply" once: "Can't load tracks: " + the container path when it cannot be read.
        void load(const std::string& containerPath, const ProgressCallback& progress);
        std::shared_ptr<Tracks> copy() const;
    };

    struct Point {
        float coord[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        std::uint32_t flags = 0;
        std::uint32_t track_id = kRemovedTrack;

        bool valid() const { return (flags & tie_point_flags::Valid) != 0; }
        bool selected() const { return (flags & tie_point_flags::Selected) != 0; }
    };

    struct Points : Payload {
        std::vector<Point> records;
        std::int64_t validCount = -1;
        std::uint64_t selectedCount = 0;
        // Per record, may be shorter than the records (missing entries read as zero matrices).
        std::vector<matrix3x3<float>> covariances;

        // The number of records (storedCount while on disk).
        std::uint64_t recordCount() const;
        void load(const std::string& containerPath, const ProgressCallback& progress);
        std::shared_ptr<Points> copy() const;

        // Valid records, and valid selected records, whose track passes the filter (all without one).
        std::uint64_t countValid(const RangeSet<std::uint32_t>* filter = nullptr) const;
        std::uint64_t countSelected(const RangeSet<std::uint32_t>* filter = nullptr) const;
        std::uint64_t validPointCount();
        std::uint64_t selectedPointCount() const { return selectedCount; }
        void addSelected(std::int32_t delta);
        void clearSelection();

        // Track order helpers. Sorting and compaction move each covariance with its record.
        bool isSortedByTrack() const;
        void sortByTrack();
        bool isStrictlyAscendingBelow(std::uint64_t trackCount) const;
        // Sorts when needed, then marks records beyond the track count and every record of a track that
        // occurs more than once; the counters grow by the records marked for each reason.
        void markInvalidTracks(std::uint64_t trackCount, std::uint64_t& outOfRange, std::uint64_t& duplicates);
        void compact();
        // Moves the cursor to the first record at or after it whose track is not below the id; true when
        // that record's track is the id. The records must be in track order.
        bool findTrack(std::uint32_t trackId, std::uint64_t& cursor) const;
    };

    struct Projection {
        float coord[2] = {0.0f, 0.0f};
        float size = 0.0f;
        float z = 0.0f;
        double time = 0.0;
        std::uint32_t track_id = kRemovedTrack;
        std::int32_t keypoint = -1;
        float dir[6] = {0, 0, 0, 0, 0, 0};
    };

    struct Projections : Payload {
        std::vector<Projection> records;

        std::uint64_t recordCount() const;
        // Reads the member once, through the given reader when there is one (it is not reopened when it has
        // the container open already).
        void load(const std::string& containerPath, ZipReader* reader);
        std::shared_ptr<Projections> copy() const;

        bool isSortedByTrack() const;
        void sortByTrack();
        bool isStrictlyAscendingBelow(std::uint64_t trackCount) const;
        void markInvalidTracks(std::uint64_t trackCount, std::uint64_t& outOfRange, std::uint64_t& duplicates);
        void compact();
    };

    using TracksPtr = std::shared_ptr<Tracks>;
    using PointsPtr = std::shared_ptr<Points>;
    using ProjectionsPtr = std::shared_ptr<Projections>;
    using CommandPtr = std::shared_ptr<TiePointsCmd>;
    using TrackFilter = RangeSet<std::uint32_t>;
    using TrackFilterPtr = std::shared_ptr<const TrackFilter>;
    using ObjectKeyMap = std::map<ObjectKey, ObjectKey>;

    // A new asset in memory: loaded and modified.
    TiePoints();
    // An asset to be read from the container at the path on first use: neither loaded nor modified.
    explicit TiePoints(const std::string& path);
    ~TiePoints() override;

    // ---- Tracks.
    TracksPtr tracksUnloaded() const;
    // Reads the track set in place when it is still on disk.
    TracksPtr tracks();
    void loadTracks(const ProgressCallback& progress);
    // An identical pointer changes nothing.
    void setTracks(const TracksPtr& tracks);
    std::uint64_t trackCount() const;

    // ---- Points per component.
    PointsPtr componentPointsUnloaded(key_t componentKey) const;
    PointsPtr componentPoints(key_t componentKey);
    // The set of the chunk's active component; null without a chunk.
    PointsPtr points();
    void setComponentPoints(key_t componentKey, const PointsPtr& points);
    // "Null chunk" without a chunk.
    void setPoints(const PointsPtr& points);
    KeySet componentKeys() const;
    std::uint64_t removeComponents(const KeySet& componentKeys);
    // Reads every point set still on disk, with progress weighted by size.
    void loadAllPoints(const ProgressCallback& progress);

    // ---- Projections.
    ProjectionsPtr projectionsUnloaded(const ProjectionKey& key) const;
    // A set on disk is read in place (inPlace) or into a private copy that the asset does not keep.
    ProjectionsPtr projections(const ProjectionKey& key, bool inPlace, ZipReader* reader);
    // The sets of keypoint types 1 and 2 of one owner, merged in track order when both exist.
    ProjectionsPtr objectProjections(const ObjectKey& owner, bool inPlace, ZipReader* reader);
    ProjectionsPtr projectionsOfCamera(key_t cameraKey, bool inPlace, ZipReader* reader);
    ProjectionsPtr projectionsOfCamera(const Camera& camera);
    bool hasProjections(const ProjectionKey& key) const;
    bool hasObjectProjections(const ObjectKey& owner) const;
    bool hasCameraProjections(key_t cameraKey) const;
    void setProjections(const ProjectionKey& key, const ProjectionsPtr& projections);
    // Keypoint type: the owner's default.
    void setObjectProjections(const ObjectKey& owner, const ProjectionsPtr& projections);
    void setCameraProjections(key_t cameraKey, const ProjectionsPtr& projections);
    void removeProjections(const ProjectionKey& key);
    std::set<ProjectionKey> projectionKeys() const;
    ObjectKeySet projectedObjects() const;
    KeySet projectedCameras() const;
    ObjectKeySet projectedObjectsOfType(std::uint32_t keypointType) const;
    bool hasProjectionsOfType(std::uint32_t keypointType) const;
    // These two neither mark nor notify; their callers do.
    std::uint64_t removeProjectionKeys(const std::set<ProjectionKey>& keys);
    std::uint64_t removeProjectionsOfType(std::uint32_t keypointType);
    std::uint64_t removeProjectionOwners(const ObjectKeySet& owners);
    // Projection records over all sets per track; 0 without tracks. Reads nothing.
    double projectionsPerTrack() const;

    // ---- Sizes (nothing is read).
    std::uint64_t tracksDataSize() const;
    std::uint64_t pointsDataSize() const;
    std::uint64_t projectionsDataSize() const;
    // Payloads and keypoint blocks (whose indexes are read when needed).
    std::uint64_t dataSize() const;
    std::uint64_t unsavedSize() const;

    // ---- Colour description and metadata.
    std::vector<std::string> bands() const;
    // Drops names equal to "alpha" in any case.
    void setBands(const std::vector<std::string>& bands);
    DataType dataType() const;
    void setDataType(DataType type);
    // The metadata with the matching statistics of older versions under their current keys.
    MetaData upgradedMeta() const;

    // ---- Track filter.
    TrackFilterPtr trackFilter() const;
    bool hasTrackFilter() const;
    void setTrackFilter(const TrackFilterPtr& filter);
    void resetTrackFilter();

    // ---- Edit history.
    bool pushCommand(const CommandPtr& command);
    void editPoints(const std::vector<std::uint32_t>& indices, std::int32_t operation);
    bool undo();
    bool redo();
    bool canUndo() const;
    bool canRedo() const;
    CommandPtr undoCommand() const;
    CommandPtr redoCommand() const;
    CommandPtr takeLastCommand();

    // ---- Keypoint blocks.
    void addKeypointBlock(const std::shared_ptr<KeypointBlock>& block);
    void removeKeypointBlock(const std::shared_ptr<KeypointBlock>& block);
    void clearKeypointBlocks();
    bool keypointBlocksEmpty() const;
    std::vector<std::shared_ptr<KeypointBlock>> keypointBlocks() const;
    // A copy of the list with every block's index read ("Can't read keypoints: " when one cannot be).
    std::vector<std::shared_ptr<KeypointBlock>> loadedKeypointBlocks() const;
    std::shared_ptr<KeypointSet> keypoints(const KeypointKey& key) const;
    bool hasKeypoints(const KeypointKey& key) const;
    std::set<KeypointKey> keypointKeys() const;
    std::uint64_t keypointsDataSize(const KeypointKey& key) const;
    std::uint64_t keypointBlocksDataSize() const;
    bool projectionsHaveKeypoints(const ObjectKeySet& owners, std::int32_t keypointType);
    bool projectionsOfTypeHaveKeypoints(std::int32_t keypointType);
    void removeKeypoints();
    void removeKeypointBlocksOfType(std::int32_t keypointType);
    void loadKeypoints(const std::set<KeypointKey>& keys);
    std::vector<std::string> removedKeypointFiles() const;

    // ---- Loading and storing.
    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void storeAt(const std::string& path, const ProgressCallback& progress);
    void writeContainer(const std::string& path, const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);

    // ---- Update, track removal, recounts.
    void update(const ProgressCallback& progress);
    // One entry per track, non-zero to remove; a sequence of another length changes nothing.
    void removeTracks(const std::vector<std::uint8_t>& remove);
    void removeSelectedTracks();
    void cropSelectedTracks();
    void removeSelectedPoints();
    void cropSelectedPoints();
    void recountValid();
    void recountSelected();

    // ---- Selection, filters and counts. The view matrix maps chunk internal coordinates through the chunk
    // transform's world to the window (x, y in pixels, depth in [-1, 1] after the divide).
    void resetSelection();
    void selectInView(const matrix4x4<double>& worldToWindow, bool circle, bool select, double px, double py, double sx,
                      double sy);
    void selectByMask(const matrix4x4<double>& worldToWindow, const any_image& mask, int mode);
    void selectByShape(const matrix4x4<double>& worldToWindow, const SelectionShape& shape, int mode);
    void invertSelection();
    // Changes the selected count of the active component's set only (the one whose record the caller
    // changed).
    void addSelectedCount(std::int32_t delta);
    void filterBySelection();
    void filterByObjects(const ObjectKeySet& owners, const ProgressCallback& progress);
    void filterByImageCount(std::int32_t minimum, std::int32_t maximum, const ProgressCallback& progress);
    void filterByGroupCount(std::int32_t minimum, std::int32_t maximum, const ProgressCallback& progress);
    void filterByDuration(double minimum, double maximum, const ProgressCallback& progress);
    std::uint64_t componentPointCount(key_t componentKey, bool filtered);
    std::uint64_t pointCount(bool filtered = false);
    std::uint64_t selectedPointCount(bool filtered = false);

    // ---- Queries over the active component (points with the valid flag and w not 0).
    std::vector<vector3<double>> pickPoints(const vector3<double>& origin, const vector3<double>& target,
                                            std::uint64_t k, bool angular, int mode);
    bool pickPoint(const vector3<double>& origin, const vector3<double>& target, vector3<double>& point, bool angular,
                   int mode);
    std::vector<vector3<double>> nearestPoints(const vector3<double>& position, std::uint64_t k);
    bbox3<double> extent(key_t componentKey, const CrsTransformer& transformer, const oriented_bbox3<double>& region,
                         bool robust);
    bbox3<double> extent(key_t componentKey, const matrix4x4<double>& matrix, const oriented_bbox3<double>& region,
                         bool robust);
    // The chunk's active component; "Null chunk" without a chunk.
    bbox3<double> extent(const CrsTransformer& transformer, const oriented_bbox3<double>& region, bool robust);
    bbox3<double> extent(const matrix4x4<double>& matrix, const oriented_bbox3<double>& region, bool robust);
    bool hasCovariances();
    void sortByTrack();

    // ---- Merging and extraction.
    static std::shared_ptr<TiePoints> extractTracks(const std::shared_ptr<TiePoints>& source,
                                                    const std::vector<std::uint32_t>& tracks);
    void merge(const std::shared_ptr<TiePoints>& other, const matrix4x4<double>& matrix);
    void mergeAndFuseTracks(const std::shared_ptr<TiePoints>& other);

    // ---- Copies.
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    std::shared_ptr<TiePoints> copyToFrame(const std::shared_ptr<Frame>& target, const ObjectKeyMap* remapping,
                                           const matrix4x4<double>& matrix, bool copyKeypoints,
                                           const ProgressCallback& progress);
    std::shared_ptr<TiePoints> detachedCopy(bool copyKeypoints, const ProgressCallback& progress);
    std::shared_ptr<TiePoints> duplicate(const std::string& path, const ObjectKeyMap* remapping,
                                         const matrix4x4<double>& matrix, bool copyKeypoints,
                                         const ProgressCallback& progress);

    // ---- Asset slots.
    // A change counts in the edit generation (see generation_).
    void setModified(bool modified, int flags) override;
    // The byte sizes above serve as the asset's stored and unsaved counts.
    std::int64_t fileCount() const override;
    std::int64_t modifiedCount() const override;
    std::set<std::string> files() const override;
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;
    void remapCameras(const KeyMap& cameraKeys) override;
    void applyTransform(const matrix4x4<double>& matrix) override;
    void removeObjects(const ObjectKeySet& owners, const ProgressCallback& progress);
    void remapProjections(const ObjectKeyMap& map);
    // One normal per record of the set: the mean viewing direction towards the aligned observers.
    std::vector<vector3<float>> pointNormals(const PointsPtr& points);

    // The point cloud sources of projections (type 22) are removed like cameras.
    void removeSources(const ObjectKeySet& sources, const ProgressCallback& progress) {
        removeObjects(sources, progress);
    }

    // Held while records change in place and while a store writes them.
    std::recursive_mutex& editMutex() const { return editMutex_; }

    // Emitted with the asset after a selection change or a filter change, unless notifications are
    // suspended.
    static sigslot::signal<TiePoints*> selectionChanged;
    static sigslot::signal<TiePoints*> filterChanged;

private:
    friend class TiePointsCmd;

    // Marks the asset modified and notifies listeners (after the object mutex is released).
    void markAndNotify();
    // Removes (operation 0) or keeps only (1) the selected points of the active component, undoably.
    void editSelectedPoints(std::int32_t operation);
    std::shared_ptr<Chunk> ownerChunk() const;
    // Loads the index when not done yet.
    void ensureIndex();
    void readIndex(const std::string& path, const std::shared_ptr<Frame>& frame);
    std::uint64_t payloadSize(const Points* points) const;
    std::uint64_t payloadSize(const Projections* projections) const;
    std::shared_ptr<Tracks> renumberTracks(const Tracks& tracks, const std::vector<std::uint32_t>& remap,
                                           std::uint64_t kept) const;
    void remapComponentPoints(const std::vector<std::uint32_t>& remap);
    // Drops the marked tracks (one entry per track) and renumbers the rest densely in the track set, the
    // points and the projections; prints how many went. Progress, when given, runs from 50 to 100.
    void dropTracks(const Tracks& tracks, const std::vector<std::uint8_t>& remove, ZipReader* reader,
                    const ProgressCallback* progress);
    void installFilter(TrackFilter&& filter);
    std::uint64_t filteredCount(key_t componentKey, bool selected);

    TracksPtr trackSet_;
    std::map<key_t, PointsPtr, KeyLess> pointSets_;
    std::map<ProjectionKey, ProjectionsPtr> projectionSets_;
    std::vector<std::string> bands_;
    std::atomic<int> dataType_{DT_UINT8};
    std::vector<std::shared_ptr<KeypointBlock>> keypointBlocks_;
    std::vector<std::string> removedKeypointFiles_;
    TrackFilterPtr trackFilter_;
    std::map<key_t, std::uint64_t, KeyLess> filteredValidCounts_;
    std::map<key_t, std::uint64_t, KeyLess> filteredSelectedCounts_;
    std::deque<CommandPtr> undoStack_;
    std::deque<CommandPtr> redoStack_;
    CommandPtr lastCommand_;
    // Every change that marks the asset counts here, so that a store only clears the modified flag when
    // nothing changed while it wrote.
    std::atomic<std::uint64_t> generation_{0};
    mutable std::recursive_mutex editMutex_;
};
