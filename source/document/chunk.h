#pragma once

// One reconstruction unit of a document: everything defined once for all time steps (sensors, chunk-level
// cameras, markers and scale bars with their groups, camera tracks, components, asset entries and asset
// groups per asset type), its frames, its reference settings, transform, region and display settings.
//
// All chunks share one mutex (the type mutex of Object); accessors hold it only while they copy what they
// return, and every change is announced after it is released. A chunk of a project is created unloaded
// and reads its own document on first use.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/progress_callback.h"
#include "crs/coordinate_system.h"
#include "document/chunk_object.h"
#include "document/marker_position_cache.h"
#include "document/object_collection.h"
#include "document/transform.h"
#include "geom/bbox.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"

class any_image;
class AssetBase;
class AssetGroup;
class CameraBase;
class CameraGroup;
class CameraTrack;
class CirCalibration;
class ColorTransform;
class Component;
class Frame;
class MarkerBase;
class MarkerGroup;
class ScalebarBase;
class ScalebarGroup;
class Sensor;
class Workspace;

// The expected accuracies of reference data used by camera optimization and the reference views.
struct ChunkAccuracy {
    double tiepoint = 1.0;                                // pixels
    vector3<double> cameraLocation{10.0, 10.0, 10.0};     // metres
    vector3<double> cameraRotation{10.0, 10.0, 10.0};     // degrees
    vector3<double> markerLocation{0.005, 0.005, 0.005};  // metres
    double markerProjection = 0.5;                        // pixels
    double scalebar = 0.001;                              // metres
};

class Chunk : public ChunkObject {
public:
    using FramePtr = std::shared_ptr<Frame>;
    using FrameList = std::vector<FramePtr>;

    Chunk(const std::weak_ptr<Workspace>& document, key_t key);
    ~Chunk() override;

    // A chunk held by a shared pointer, so that its factories can hand out strong references to it.
    static std::shared_ptr<Chunk> create(const std::shared_ptr<Workspace>& document, key_t key);
    // No document, key 0xFFFFFFFF: a temporary container for imports and tie point processing.
    static std::shared_ptr<Chunk> createDetached();
    // Drops the document reference and the key; the document calls it when it releases the chunk.
    void detach();
    std::shared_ptr<Workspace> document() const { return document_.lock(); }
    std::shared_ptr<Chunk> sharedPtr() { return sharedAs<Chunk>(); }

    // ---- Frames (by key, at index, frame, frames: loaded; frameList and the key forms: as they are).
    FramePtr frameByKey(key_t key);
    FramePtr frameAt(std::size_t index);
    std::size_t frameCount() const;
    FrameList frameList() const;
    FrameList frames();
    KeySet frameKeys() const;
    KeyList frameKeysInOrder() const;
    // The position of the frame with the key, or the frame count.
    std::size_t frameIndex(key_t key) const;
    KeySet frameKeysAt(const std::set<std::size_t>& indices) const;
    // The active frame, else the first one; loaded.
    FramePtr frame();
    std::size_t activeFrameIndex() const;
    key_t activeFrameKey() const;
    void setActiveFrameIndex(std::size_t index);
    FrameList frameListByKeys(const KeySet& keys) const;
    FrameList framesByKeys(const KeySet& keys);
    FramePtr frameByKeyUnloaded(key_t key) const;

    // ---- Components.
    std::shared_ptr<Component> componentByKey(key_t key) const;
    std::size_t componentCount() const;
    std::vector<std::shared_ptr<Component>> components(int mask = 0) const;
    KeySet componentKeys(int mask = 0) const;
    std::vector<std::shared_ptr<Component>> componentsByKeys(const KeySet& keys) const;
    // The active component, or null.
    std::shared_ptr<Component> component() const;
    key_t activeComponentKey() const;
    // Makes the component active (any key is accepted); the chunk's own transform and region take its values.
    void setActiveComponent(key_t key);
    void resetNextComponentKey();

    // ---- Sensors.
    std::shared_ptr<Sensor> sensor(key_t key) const;
    std::shared_ptr<Sensor> sensorAt(std::size_t index) const;
    std::size_t sensorCount(int mask = 0) const;
    std::vector<std::shared_ptr<Sensor>> sensorList(int mask = 0) const;
    KeySet sensorKeys(int mask = 0) const;
    std::vector<std::shared_ptr<Sensor>> sensorsByKeys(const KeySet& keys) const;

    // ---- Chunk-level cameras.
    std::shared_ptr<CameraBase> camera(key_t key) const;
    std::shared_ptr<CameraBase> cameraAt(std::size_t index) const;
    std::size_t cameraCount(int mask = 0) const;
    std::vector<std::shared_ptr<CameraBase>> cameras(int mask = 0) const;
    KeySet cameraKeys(int mask = 0) const;
    std::vector<std::shared_ptr<CameraBase>> camerasByKeys(const KeySet& keys) const;
    std::map<key_t, std::shared_ptr<CameraBase>, KeyLess> camerasByKey(int mask = 0) const;

    // ---- Camera groups.
    std::shared_ptr<CameraGroup> cameraGroup(key_t key) const;
    std::size_t cameraGroupCount(int mask = 0) const;
    std::vector<std::shared_ptr<CameraGroup>> cameraGroups(int mask = 0) const;
    KeySet cameraGroupKeys(int mask = 0) const;
    std::vector<std::shared_ptr<CameraGroup>> cameraGroupsByKeys(const KeySet& keys) const;

    // ---- Camera tracks.
    std::shared_ptr<CameraTrack> cameraTrackByKey(key_t key) const;
    std::vector<std::shared_ptr<CameraTrack>> cameraTracks() const;
    std::vector<std::shared_ptr<CameraTrack>> cameraTracksByKeys(const KeySet& keys) const;
    std::shared_ptr<CameraTrack> activeCameraTrack() const;
    key_t activeCameraTrackKey() const;
    void setActiveCameraTrackKey(key_t key);

    // ---- Chunk-level markers and marker groups.
    std::shared_ptr<MarkerBase> marker(key_t key) const;
    std::shared_ptr<MarkerBase> markerAt(std::size_t index) const;
    std::size_t markerCount(int mask = 0) const;
    std::vector<std::shared_ptr<MarkerBase>> markers(int mask = 0) const;
    KeySet markerKeys(int mask = 0) const;
    std::vector<std::shared_ptr<MarkerBase>> markersByKeys(const KeySet& keys) const;
    std::shared_ptr<MarkerGroup> markerGroup(key_t key) const;
    std::shared_ptr<MarkerGroup> markerGroupAt(std::size_t index) const;
    std::size_t markerGroupCount(int mask = 0) const;
    std::vector<std::shared_ptr<MarkerGroup>> markerGroups(int mask = 0) const;
    KeySet markerGroupKeys(int mask = 0) const;
    std::vector<std::shared_ptr<MarkerGroup>> markerGroupsByKeys(const KeySet& keys) const;

    // ---- Chunk-level scale bars and scale bar groups.
    std::shared_ptr<ScalebarBase> scalebar(key_t key) const;
    std::shared_ptr<ScalebarBase> scalebarAt(std::size_t index) const;
    std::size_t scalebarCount(int mask = 0) const;
    std::vector<std::shared_ptr<ScalebarBase>> scalebars(int mask = 0) const;
    KeySet scalebarKeys(int mask = 0) const;
    std::vector<std::shared_ptr<ScalebarBase>> scalebarsByKeys(const KeySet& keys) const;
    std::shared_ptr<ScalebarGroup> scalebarGroup(key_t key) const;
    std::shared_ptr<ScalebarGroup> scalebarGroupAt(std::size_t index) const;
    std::size_t scalebarGroupCount(int mask = 0) const;
    std::vector<std::shared_ptr<ScalebarGroup>> scalebarGroups(int mask = 0) const;
    KeySet scalebarGroupKeys(int mask = 0) const;
    std::vector<std::shared_ptr<ScalebarGroup>> scalebarGroupsByKeys(const KeySet& keys) const;

    // ---- Laser scan selection.
    key_t activeLaserScanKey() const { return activeLaserScanKey_.load(); }
    key_t activeLaserScanGroupKey() const { return activeLaserScanGroupKey_.load(); }
    void setActiveLaserScanKey(key_t key);
    void setActiveLaserScanGroupKey(key_t key);

    // ---- Asset entries and asset groups per asset type (a type without a collection is empty).
    std::shared_ptr<AssetBase> assetBase(int typeId, key_t key) const;
    std::shared_ptr<AssetBase> defaultAssetBase(int typeId) const;
    key_t defaultAssetKey(int typeId) const;
    std::uint32_t nextAssetKey(int typeId) const;
    std::size_t assetBaseCount(int typeId, unsigned mask = 0) const;
    std::size_t selectedAssetBaseCount(int typeId) const;
    std::vector<std::shared_ptr<AssetBase>> assetBases(int typeId, unsigned mask = 0) const;
    KeySet assetBaseKeys(int typeId, unsigned mask = 0) const;
    KeySet selectedAssetBaseKeys(int typeId) const { return assetBaseKeys(typeId, 2); }
    KeyList assetBaseKeysInOrder(int typeId) const;
    KeySet assetBaseKeysOfComponent(int typeId, const std::shared_ptr<Component>& component) const;
    std::vector<std::shared_ptr<AssetBase>> allAssetBases() const;
    std::vector<std::shared_ptr<AssetBase>> assetsByKeys(int typeId, const KeySet& keys) const;
    std::shared_ptr<AssetBase> pointCloudBase(key_t key) const;
    bool hasEnabledLaserScans() const;

    std::shared_ptr<AssetGroup> assetGroup(int typeId, key_t key) const;
    std::shared_ptr<AssetGroup> defaultAssetGroup(int typeId) const;
    key_t defaultAssetGroupKey(int typeId) const;
    std::uint32_t nextAssetGroupKey(int typeId) const;
    std::size_t assetGroupCount(int typeId) const;
    std::vector<std::shared_ptr<AssetGroup>> assetGroups(int typeId) const;
    KeySet assetGroupKeys(int typeId) const;
    KeySet selectedAssetGroupKeys(int typeId) const;
    std::vector<std::shared_ptr<AssetGroup>> allAssetGroups() const;
    std::vector<std::shared_ptr<AssetGroup>> assetGroupsByKeys(int typeId, const KeySet& keys) const;

    // Creation of entries and groups; types 19, 21, 29, 31 and 37 are added without announcement.
    std::shared_ptr<AssetBase> addAssetWithKey(int typeId, key_t key, const std::shared_ptr<AssetBase>& source);
    std::shared_ptr<AssetBase> addAsset(int typeId, const std::shared_ptr<AssetBase>& source);
    std::shared_ptr<AssetBase> addPointCloud();
    std::shared_ptr<AssetBase> addPointCloudWithKey(key_t key);
    std::shared_ptr<AssetBase> addModel();
    std::shared_ptr<AssetBase> addModelWithKey(key_t key);
    std::shared_ptr<AssetBase> addTiledModel();
    std::shared_ptr<AssetBase> addTiledModelWithKey(key_t key);
    std::shared_ptr<AssetBase> addElevation();
    std::shared_ptr<AssetBase> addElevationWithKey(key_t key);
    std::shared_ptr<AssetBase> addOrthomosaic();
    std::shared_ptr<AssetBase> addOrthomosaicWithKey(key_t key);
    std::shared_ptr<AssetBase> addMasks();
    std::shared_ptr<AssetBase> addMasksWithKey(key_t key);
    std::shared_ptr<AssetBase> addDepthMaps();
    std::shared_ptr<AssetBase> addDepthMapsWithKey(key_t key);
    std::shared_ptr<AssetBase> addTrajectory();
    std::shared_ptr<AssetBase> addTrajectoryWithKey(key_t key);
    std::shared_ptr<AssetGroup> addAssetGroupWithKey(int typeId, key_t key, const std::shared_ptr<AssetGroup>& source);
    std::shared_ptr<AssetGroup> addAssetGroup(int typeId, const std::shared_ptr<AssetGroup>& source);

    // Counters and defaults set from outside (project reader, structure copy, user choices).
    void setNextAssetKey(int typeId, std::uint32_t key);
    void setNextAssetGroupKey(int typeId, std::uint32_t key);
    void setDefaultAssetKey(int typeId, key_t key);
    void setDefaultAssetGroupKey(int typeId, key_t key);
    void setDefaultMasks(key_t key);
    void setDefaultDepthMaps(key_t key);
    void setDefaultPointCloud(key_t key);
    void setDefaultModel(key_t key);
    void setDefaultTiledModel(key_t key);
    void setDefaultElevation(key_t key);
    void setDefaultOrthomosaic(key_t key);
    void setDefaultTrajectory(key_t key);

    // Removal of entries (with their assets in every frame) and of groups (with their entries).
    void removeAssets(int typeId, const KeySet& keys);
    void removeAssetGroups(int typeId, const KeySet& groupKeys);
    void removeAllModels();
    void removeMasks(const KeySet& keys);
    void removeAllMasks();
    void removeDepthMaps(const KeySet& keys);
    void removeAllDepthMaps();
    void removeDepthMapsKey(key_t key);
    void removeModels(const KeySet& keys);
    void removeModel(key_t key);
    void removeTiledModels(const KeySet& keys);
    void removeAllTiledModels();
    void removeTiledModel(key_t key);
    void removeElevations(const KeySet& keys);
    void removeAllElevations();
    void removeElevation(key_t key);
    void removeOrthomosaics(const KeySet& keys);
    void removeAllOrthomosaics();
    void removeOrthomosaic(key_t key);
    void removeTrajectories(const KeySet& keys);

    // ---- Queries over the frames (each frame loaded).
    bool hasDefaultAsset(int typeId);
    bool hasDepthMaps();
    bool hasPointCloud();
    bool hasModel();
    bool hasTiledModel();
    bool hasElevation();
    bool hasOrthomosaic();
    bool hasAssetWithKey(int typeId, key_t key);
    bool hasTiePoints();
    bool hasMasks();
    bool hasShapes();
    // 1 for the chunk's own document plus the frames' counts.
    std::int64_t fileCount();
    std::pair<std::int64_t, std::int64_t> captureTimeRange();
    void resetThumbnails();
    void removeTiePoints();
    void updateTiePoints(const FrameList& frames);

    // ---- Object relations.
    KeySet cameraKeysOfComponent(const std::shared_ptr<Component>& component) const;
    KeySet cameraKeysOfAsset(const std::shared_ptr<AssetBase>& asset) const;
    KeySet unusedSensorKeys() const;
    KeySet unusedComponentKeys() const;
    KeySet stationGroupKeys() const;
    KeySet selectedStationGroupKeys() const;
    KeySet selectedCameraGroupKeys() const;
    KeySet selectedCameraTrackKeys() const;
    KeySet selectedMarkerGroupKeys() const;
    KeySet selectedScalebarGroupKeys() const;
    bool hasMarkers() const;
    bool hasAlignedDepthCameras() const;
    bool hasUnreferencedMetricData() const;
    std::shared_ptr<CameraBase> cameraPlane(key_t key, int planeIndex) const;
    bool isStereoPair();

    // ---- Coordinate systems (guarded by the chunk's own coordinate system mutex).
    CoordinateSystem crs() const;
    CoordinateSystem worldCrs() const;
    // The separate camera or marker reference system when set, else the reference system.
    CoordinateSystem cameraCrs() const;
    CoordinateSystem markerCrs() const;
    bool hasCameraCrs() const;
    bool hasMarkerCrs() const;
    void setCrs(const CoordinateSystem& crs, const CoordinateSystem& world);
    void setCameraCrs(const CoordinateSystem& crs);
    void setMarkerCrs(const CoordinateSystem& crs);
    bbox3<double> worldBoundingBox();
    bbox3<double> boundingBoxIn(const CoordinateSystem& crs);

    // ---- Settings.
    int eulerAngles() const { return eulerAngles_.load(); }
    void setEulerAngles(int angles);
    std::array<double, 4> drawingPlane() const;
    void setDrawingPlane(const std::array<double, 4>& plane);
    // The transform in force: the active component's, else the chunk's own.
    Transform transform() const;
    void setTransform(const Transform& transform);
    void resetTransform();
    // The region in force: the active component's, else the chunk's own.
    oriented_bbox3<double> region() const;
    void setRegion(const oriented_bbox3<double>& region);
    void resetRegion();
    bool hasTransform() const;
    ChunkAccuracy accuracy() const;
    void setAccuracy(const ChunkAccuracy& accuracy);
    // The metadata with the short keys of older projects under their current names.
    MetaData migratedMeta() const;

    // ---- Display settings.
    int primaryChannel() const;
    void setPrimaryChannel(int channel);
    double imageBrightness() const;
    void setImageBrightness(double brightness);
    double imageContrast() const;
    void setImageContrast(double contrast);
    std::pair<double, double> imageBrightnessRange() const;
    void setImageBrightnessRange(double min, double max);
    std::shared_ptr<const ColorTransform> rasterTransform() const;
    void setRasterTransform(const std::shared_ptr<const ColorTransform>& transform);
    std::shared_ptr<const CirCalibration> cirTransform() const;
    void setCirTransform(const std::shared_ptr<const CirCalibration>& calibration);
    any_image displayImage(const any_image& image) const;
    any_image displayImageWithAlpha(const any_image& image) const;

    // ---- Modification state.
    // Setting true also empties the position cache.
    void setModified(bool modified, int flags) override;
    // With deep, a saved chunk also counts as modified when a loaded frame is.
    bool isModified(bool deep) const;
    // Stores the flag without announcement; with deep, on every loaded frame too.
    void setModifiedDeep(bool modified, bool deep);
    bool isLoaded() const { return loaded_.load(); }
    void setLoaded(bool loaded) { loaded_.store(loaded); }
    MarkerPositionCache& positionCache() { return positionCache_; }
    void clearPositionCache() { positionCache_.clear(); }

    // ---- Folders created for new frames since the last save, and folders of removed frames.
    void addPendingNewPath(const std::string& folder);
    void addPendingRemovedPath(const std::string& folder);
    std::vector<std::string> pendingNewPaths() const;
    std::vector<std::string> pendingRemovedPaths() const;
    void forgetNewPaths();
    // Deletes the folders of removed frames (inside the chunk's folder only), then forgets both lists.
    void removePendingPaths();
    // Deletes the folders of new frames, forgets those of removed ones.
    void discardNewPaths();
    // Writes the chunk's document to the path, then deletes the removed frames' folders.
    void saveDocument(const std::string& path, const ProgressCallback& progress);

    // ---- Storage.
    // The chunk's chunk.zip.
    std::string path() const;
    void setPath(const std::string& path);
    std::string folder() const;
    // The document's project folder (the ".files" folder) when known; removals never leave it.
    std::string projectFolder() const;
    void load(const ProgressCallback& progress);
    void save(const ProgressCallback& progress);
    std::set<std::string> files();
    std::shared_ptr<Chunk> copyTo(const std::shared_ptr<Workspace>& target, key_t key,
                                  const ProgressCallback& progress);

    // ---- Factories (with key: fails "Duplicate element keys not allowed"; without: the next free key).
    std::shared_ptr<Sensor> addSensorWithKey(key_t key, const std::shared_ptr<Sensor>& source);
    std::shared_ptr<Sensor> addSensor(const std::shared_ptr<Sensor>& source = nullptr);
    std::shared_ptr<CameraBase> addCameraWithKey(key_t key, const std::shared_ptr<CameraBase>& source);
    std::shared_ptr<CameraBase> addCamera(const std::shared_ptr<CameraBase>& source = nullptr);
    std::shared_ptr<CameraGroup> addCameraGroupWithKey(key_t key, const std::shared_ptr<CameraGroup>& source);
    std::shared_ptr<CameraGroup> addCameraGroup(const std::shared_ptr<CameraGroup>& source = nullptr);
    std::shared_ptr<CameraTrack> addCameraTrackWithKey(key_t key, const std::shared_ptr<CameraTrack>& source);
    std::shared_ptr<CameraTrack> addCameraTrack(const std::shared_ptr<CameraTrack>& source = nullptr);
    std::shared_ptr<MarkerBase> addMarkerWithKey(key_t key, const std::shared_ptr<MarkerBase>& source);
    std::shared_ptr<MarkerBase> addMarker(const std::shared_ptr<MarkerBase>& source = nullptr);
    std::shared_ptr<MarkerBase> addFiducial();
    std::shared_ptr<MarkerGroup> addMarkerGroupWithKey(key_t key, const std::shared_ptr<MarkerGroup>& source);
    std::shared_ptr<MarkerGroup> addMarkerGroup(const std::shared_ptr<MarkerGroup>& source = nullptr);
    std::shared_ptr<ScalebarBase> addScalebarWithKey(key_t key, const std::shared_ptr<CameraBase>& first,
                                                     const std::shared_ptr<CameraBase>& second);
    std::shared_ptr<ScalebarBase> addScalebarWithKey(key_t key, const std::shared_ptr<MarkerBase>& first,
                                                     const std::shared_ptr<MarkerBase>& second);
    std::shared_ptr<ScalebarBase> addScalebar(const std::shared_ptr<CameraBase>& first,
                                              const std::shared_ptr<CameraBase>& second);
    std::shared_ptr<ScalebarBase> addScalebar(const std::shared_ptr<MarkerBase>& first,
                                              const std::shared_ptr<MarkerBase>& second);
    std::shared_ptr<ScalebarGroup> addScalebarGroupWithKey(key_t key, const std::shared_ptr<ScalebarGroup>& source);
    std::shared_ptr<ScalebarGroup> addScalebarGroup(const std::shared_ptr<ScalebarGroup>& source = nullptr);
    std::shared_ptr<Component> addComponentWithKey(key_t key, const std::shared_ptr<Component>& source);
    std::shared_ptr<Component> addComponent(const std::shared_ptr<Component>& source = nullptr);
    std::shared_ptr<Frame> addFrameWithKey(key_t key, const std::shared_ptr<Frame>& source);
    std::shared_ptr<Frame> addFrame();
    // The project reader's insertion of a frame read from the chunk's document: no folder, no per-frame
    // objects, no announcement ("Duplicate element keys not allowed" for a repeated key).
    void insertFrame(const std::shared_ptr<Frame>& frame);
    void setActiveFrameKey(key_t key);
    // The next free keys of the chunk's own collections, as the chunk's document stores them.
    struct NextKeys {
        std::uint32_t frames = 0, components = 0, sensors = 0, cameras = 0, cameraGroups = 0, cameraTracks = 0,
                      markers = 0, markerGroups = 0, scalebars = 0, scalebarGroups = 0;
    };
    NextKeys nextKeys() const;
    void setNextKeys(const NextKeys& keys);

    // ---- Reordering and sorting (callers pass every key: an omitted one leaves the chunk).
    void reorderSensors(const KeyList& keys);
    void reorderCameraGroups(const KeyList& keys);
    void reorderCameras(const KeyList& keys);
    void reorderMarkerGroups(const KeyList& keys);
    void reorderMarkers(const KeyList& keys);
    void reorderScalebarGroups(const KeyList& keys);
    void reorderScalebars(const KeyList& keys);
    void reorderAssets(int typeId, const KeyList& keys);
    void sortSensors();
    void sortCameraGroups();
    void sortCameras();
    void sortMarkerGroups();
    void sortMarkers();
    void sortScalebarGroups();
    void sortScalebars();
    void moveSelectedAssets(int typeId, key_t targetKey);

    // ---- Bulk state changes.
    void setCamerasEnabled(const KeySet& keys, bool enabled);
    void setCamerasSelected(const KeySet& keys, bool selected);
    void setMarkersEnabled(const KeySet& keys, bool enabled);
    void setAssetsEnabled(int typeId, const KeySet& keys, bool enabled);

    // ---- Structure copy and duplication.
    void copyStructure(const Chunk& source);
    std::shared_ptr<Chunk> duplicate(const std::shared_ptr<Workspace>& document, const KeySet& frameKeys);
    std::shared_ptr<Chunk> duplicateWithAllFrames(const std::shared_ptr<Workspace>& document);

    // ---- Removal of objects with everything that refers to them.
    void removeMarkers(const KeySet& keys);
    void removeMarker(key_t key);
    void removeAllMarkers();
    void removeMarkerGroups(const KeySet& keys);
    void removeMarkerGroup(key_t key);
    void removeAllMarkerGroups();
    void removeScalebars(const KeySet& keys);
    void removeScalebar(key_t key);
    void removeAllScalebars();
    void removeScalebarGroups(const KeySet& keys);
    void removeScalebarGroup(key_t key);
    void removeAllScalebarGroups();
    void removeComponents(const KeySet& keys, const ProgressCallback& progress);
    void removeComponent(key_t key);
    void removeAllComponents();
    void removeShapes();
    void removeCameras(const KeySet& keys, const ProgressCallback& progress);
    void removeCamera(key_t key);
    void removeAllCameras(const ProgressCallback& progress);
    void removeCameraGroups(const KeySet& keys);
    void removeCameraGroup(key_t key);
    void removeAllCameraGroups();
    void removeCameraTracks(const KeySet& keys);
    void removeSensors(const KeySet& keys);
    void removeSensor(key_t key);
    void removePointClouds(const KeySet& keys);
    void removePointCloud(key_t key);
    void removeAllPointClouds();
    void removeLaserScans();
    void removeFrames(const KeySet& keys);
    void removeFrame(key_t key);

    // ---- Alignment resets.
    void resetCameras(const KeySet& keys, const ProgressCallback& progress);
    void resetPhotoAlignment();
    void resetLaserScanAlignment();

    // ---- Cameras between chunks.
    KeyMap copyCamerasTo(const KeySet& keys, const std::shared_ptr<Chunk>& target,
                         const std::shared_ptr<CameraGroup>& group);
    void copyCameraGroupsTo(const KeySet& groupKeys, const std::shared_ptr<Chunk>& target);
    void moveCamerasTo(const KeySet& keys, const std::shared_ptr<Chunk>& target,
                       const std::shared_ptr<CameraGroup>& group);

    // ---- Scale and region estimation.
    void normalizeScale();
    oriented_bbox3<double> estimateRegion(const std::shared_ptr<Component>& component);
    void resetRegionOf(const std::shared_ptr<Component>& component);
    void resetRegions();

private:
    template <class T>
    void insertNew(ObjectCollection<T>& collection, const std::shared_ptr<T>& object);
    // The next free key, taken under the chunk's mutex so that two threads adding at once never pick the
    // same one; a creation that fails afterwards leaves the key unused.
    template <class T>
    key_t reserveKey(ObjectCollection<T>& collection);
    ObjectCollection<AssetBase>* assetCollection(int typeId);
    const ObjectCollection<AssetBase>* assetCollection(int typeId) const;
    ObjectCollection<AssetGroup>* groupCollection(int typeId);
    const ObjectCollection<AssetGroup>* groupCollection(int typeId) const;
    std::shared_ptr<Chunk> strongSelf();

    ObjectCollection<Frame> frames_;
    ObjectCollection<Component> components_;
    ObjectCollection<Sensor> sensors_;
    ObjectCollection<CameraBase> cameras_;
    ObjectCollection<CameraGroup> cameraGroups_;
    ObjectCollection<CameraTrack> cameraTracks_;
    ObjectCollection<MarkerBase> markers_;
    ObjectCollection<MarkerGroup> markerGroups_;
    ObjectCollection<ScalebarBase> scalebars_;
    ObjectCollection<ScalebarGroup> scalebarGroups_;
    std::map<int, ObjectCollection<AssetBase>> assetBases_;
    std::map<int, ObjectCollection<AssetGroup>> assetGroups_;
    std::atomic<key_t> activeLaserScanKey_{kNoKey};
    std::atomic<key_t> activeLaserScanGroupKey_{kNoKey};

    mutable std::mutex crsMutex_;
    CoordinateSystem crs_;
    CoordinateSystem worldCrs_;
    CoordinateSystem cameraCrs_;
    CoordinateSystem markerCrs_;

    std::array<double, 4> drawingPlane_{0, 0, 0, 0};
    std::atomic<int> eulerAngles_{1};
    Transform transform_;
    oriented_bbox3<double> region_;
    std::atomic<int> primaryChannel_{-1};
    std::atomic<double> imageBrightness_{1.0};
    std::atomic<double> imageContrast_{1.0};
    std::shared_ptr<const ColorTransform> rasterTransform_;
    std::shared_ptr<const CirCalibration> cirTransform_;
    ChunkAccuracy accuracy_;

    MarkerPositionCache positionCache_;
    mutable std::mutex pendingMutex_;
    std::vector<std::string> pendingNewPaths_;
    std::vector<std::string> pendingRemovedPaths_;
    std::string path_;
    mutable std::string projectFolder_;
    std::atomic<bool> loaded_{true};
    std::atomic<bool> modified_{true};
    std::weak_ptr<Workspace> document_;
};

// "Group " followed by the group's key plus one.
std::string defaultGroupLabel(const ChunkObject& group);
