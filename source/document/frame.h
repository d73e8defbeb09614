#pragma once

// One time step of a chunk: the per-frame cameras, markers and scale bars (keyed by their chunk-level
// counterparts) and the products computed for that time step, one keyed collection per asset type. A frame
// keeps its document in its own folder (its frame.zip) with one folder per asset below it, and reads it on
// first access.
//
// All frames share one mutex (the type mutex of Object); it guards the collections, the folder lists and
// the path for short sections and is never held while an asset loads or a listener runs. Installing an
// asset takes the chunk's mutex inside it (frame first, then chunk).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "document/asset.h"
#include "document/chunk_object.h"
#include "document/object_collection.h"
#include "geom/bbox.h"
#include "geom/vector.h"

class Camera;
class CameraBase;
class Chessboard;
class DepthMaps;
class Elevation;
class Images;
class Marker;
class MarkerBase;
class Masks;
class MeshModel;
class Orthomosaic;
class PointCloud;
class Scalebar;
class ScalebarBase;
class Sensor;
class Shapes;
class Thumbnails;
class TiePoints;
class TiledModel;
class Trajectory;

class Frame : public ChunkObject {
public:
    using AssetPtr = std::shared_ptr<Asset>;
    using AssetList = std::vector<AssetPtr>;

    Frame(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~Frame() override;

    // ---- State and folders.
    bool isModified() const { return modified_.load(); }
    void setModified(bool modified, int flags) override;
    // Stores the flag without announcement; true also empties the chunk's position cache.
    void setModifiedSilently(bool modified);
    bool isLoaded() const { return loaded_.load(); }
    void setLoaded(bool loaded) { loaded_.store(loaded); }
    // The frame's frame.zip; empty until first saved or read.
    std::string path() const;
    void setPath(const std::string& path);
    // The frame's folder (the folder of its frame.zip).
    std::string parentFolder() const;
    // A new folder for an asset inside the frame's folder (name, or name.1, name.2, ...); empty when the
    // frame has no folder. Throws file_io_error "Can't create folder: " when none results.
    std::string createFolder(const std::string& name);
    // Reads the frame's document once, whatever the number of threads asking.
    void load(const ProgressCallback& progress);
    void save(const ProgressCallback& progress);
    void saveTo(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Frame> sharedPtr() { return sharedAs<Frame>(); }
    std::int64_t fileCount();
    std::int64_t modifiedCount();
    std::set<std::string> files();
    std::vector<std::string> createdFolders() const;
    std::vector<std::string> releasedFolders() const;
    // Records a folder created for an asset since the last save (deleted when the frame is discarded).
    void addCreatedFolder(const std::string& folder);
    // Records a folder the frame stopped using (deleted after the next save).
    void addReleasedFolder(const std::string& folder);
    void forgetFolders(bool released, bool created);

    // ---- Per-frame cameras, markers and scale bars.
    std::shared_ptr<Camera> camera(key_t key) const;
    std::shared_ptr<Camera> cameraAt(std::size_t index) const;
    std::vector<std::shared_ptr<Camera>> cameras(int mask = 0) const;
    std::vector<std::shared_ptr<Camera>> camerasByKeys(const KeySet& keys) const;
    std::shared_ptr<Camera> addCamera(const std::shared_ptr<CameraBase>& base);
    void removeCameras(const KeySet& keys, const ProgressCallback& progress);
    void reorderCameras(const KeyList& keys);

    std::shared_ptr<Marker> marker(key_t key) const;
    std::shared_ptr<Marker> markerAt(std::size_t index) const;
    std::vector<std::shared_ptr<Marker>> markers(int mask = 0) const;
    std::vector<std::shared_ptr<Marker>> markersByKeys(const KeySet& keys) const;
    std::shared_ptr<Marker> addMarker(const std::shared_ptr<MarkerBase>& base);
    void removeMarkers(const KeySet& keys);
    void reorderMarkers(const KeyList& keys);

    std::shared_ptr<Scalebar> scalebar(key_t key) const;
    std::shared_ptr<Scalebar> scalebarAt(std::size_t index) const;
    std::vector<std::shared_ptr<Scalebar>> scalebars(int mask = 0) const;
    std::vector<std::shared_ptr<Scalebar>> scalebarsByKeys(const KeySet& keys) const;
    std::shared_ptr<Scalebar> addScalebarBetweenCameras(const std::shared_ptr<ScalebarBase>& base,
                                                        const std::shared_ptr<CameraBase>& first,
                                                        const std::shared_ptr<CameraBase>& second);
    std::shared_ptr<Scalebar> addScalebarBetweenMarkers(const std::shared_ptr<ScalebarBase>& base,
                                                        const std::shared_ptr<MarkerBase>& first,
                                                        const std::shared_ptr<MarkerBase>& second);
    void removeScalebars(const KeySet& keys);
    void reorderScalebars(const KeyList& keys);

    // This frame's cameras for the bases, in order; "Null camera" for a null base or a missing camera.
    std::vector<std::shared_ptr<Camera>> camerasFor(const std::vector<std::shared_ptr<CameraBase>>& bases) const;
    std::vector<std::shared_ptr<Camera>> camerasOfSensor(const std::shared_ptr<Sensor>& sensor) const;
    // Copies the per-frame state of the source frame's cameras, markers and scale bars.
    void copyObjectStateFrom(const Frame& source);

    // ---- Chunk-level queries (0 or empty without a chunk).
    std::size_t chunkCameraCount(int mask = 0) const;
    std::size_t chunkMarkerCount(int mask = 0) const;
    std::size_t chunkScalebarCount(int mask = 0) const;
    KeySet chunkCameraKeys(int mask = 0) const;
    KeySet chunkMarkerKeys(int mask = 0) const;
    KeySet chunkScalebarKeys(int mask = 0) const;
    // The frame's position in its chunk, or the frame count when the chunk does not list it.
    std::size_t index() const;

    // ---- Chunk-level objects created from a frame, returned as this frame's counterpart.
    std::shared_ptr<Camera> createCamera();
    std::shared_ptr<Marker> createMarker();
    std::shared_ptr<Marker> createFiducial();
    std::shared_ptr<Scalebar> createScalebarBetweenCameras(const std::shared_ptr<Camera>& first,
                                                           const std::shared_ptr<Camera>& second);
    std::shared_ptr<Scalebar> createScalebarBetweenMarkers(const std::shared_ptr<Marker>& first,
                                                           const std::shared_ptr<Marker>& second);
    std::shared_ptr<Camera> cameraForPlane(key_t key, int plane) const;

    // ---- Assets, generic.
    AssetPtr assetByKeyUnloaded(int typeId, key_t key) const;
    AssetPtr assetByKey(int typeId, key_t key) const;
    // The asset under the active key of the frame's own collection of the type.
    AssetPtr assetUnloaded(int typeId) const;
    AssetPtr asset(int typeId) const;
    bool hasAssetByKey(int typeId, key_t key) const;
    // The frame holds the chunk's default asset of the type.
    bool hasAssetOfType(int typeId) const;
    AssetList assetsOfType(int typeId, unsigned filter = 0) const;
    AssetList assets(int typeId, unsigned filter = 0) const;
    KeySet assetKeys(int typeId, unsigned filter = 0) const;
    AssetList allAssetsUnloaded() const;
    AssetList allAssets() const;
    AssetList assetsByKeysUnloaded(int typeId, const KeySet& keys) const;
    AssetList assetsByKeys(int typeId, const KeySet& keys) const;
    // Installs the asset under the entry of that key (null removes the asset with the key).
    void setAssetByKey(int typeId, key_t key, const AssetPtr& asset);
    // Installs under the chunk's default entry of the type, creating one when there is none.
    void setAsset(int typeId, const AssetPtr& asset);
    void removeAssets(int typeId, const KeySet& keys);
    void reorderAssets(int typeId, const KeyList& keys);
    // Copies every asset into the target frame under its own key.
    void copyAssetsTo(const std::shared_ptr<Frame>& target, const ProgressCallback& progress);
    // Change flags announced when an asset of the type is installed or removed.
    static int assetChangeFlags(int typeId);

    // ---- Assets, typed.
    std::shared_ptr<Shapes> shapesUnloaded() const;
    bool hasShapes() const;
    std::shared_ptr<Shapes> shapes() const;
    void setShapes(const std::shared_ptr<Shapes>& shapes);
    void clearShapes();

    std::shared_ptr<TiePoints> tiePointsUnloaded() const;
    bool hasTiePoints() const;
    std::shared_ptr<TiePoints> tiePoints() const;
    void setTiePoints(const std::shared_ptr<TiePoints>& tiePoints);
    void clearTiePoints();

    std::shared_ptr<PointCloud> pointCloudByKey(key_t key) const;
    std::shared_ptr<PointCloud> pointCloudByKeyUnloaded(key_t key) const;
    std::shared_ptr<PointCloud> pointCloud() const;
    bool hasPointCloud() const;
    std::vector<std::shared_ptr<PointCloud>> pointCloudsUnloaded() const;
    std::vector<std::shared_ptr<PointCloud>> pointClouds(unsigned filter = 0) const;
    std::vector<std::shared_ptr<PointCloud>> pointCloudsByKeys(const KeySet& keys) const;
    void setPointCloud(const std::shared_ptr<PointCloud>& cloud);
    void clearPointCloud();
    void setPointCloudByKey(key_t key, const std::shared_ptr<PointCloud>& cloud);
    void removePointClouds(const KeySet& keys);

    std::shared_ptr<MeshModel> modelByKey(key_t key) const;
    std::shared_ptr<MeshModel> modelByKeyUnloaded(key_t key) const;
    std::shared_ptr<MeshModel> model() const;
    bool hasModel() const;
    std::vector<std::shared_ptr<MeshModel>> modelsUnloaded() const;
    std::vector<std::shared_ptr<MeshModel>> models(unsigned filter = 0) const;
    std::vector<std::shared_ptr<MeshModel>> modelsByKeys(const KeySet& keys) const;
    void setModel(const std::shared_ptr<MeshModel>& model);
    void clearModel();
    void setModelByKey(key_t key, const std::shared_ptr<MeshModel>& model);
    void removeModels(const KeySet& keys);

    std::shared_ptr<TiledModel> tiledModelByKey(key_t key) const;
    std::shared_ptr<TiledModel> tiledModelByKeyUnloaded(key_t key) const;
    std::shared_ptr<TiledModel> tiledModel() const;
    bool hasTiledModel() const;
    std::vector<std::shared_ptr<TiledModel>> tiledModelsUnloaded() const;
    std::vector<std::shared_ptr<TiledModel>> tiledModels() const;
    std::vector<std::shared_ptr<TiledModel>> tiledModelsByKeys(const KeySet& keys) const;
    void setTiledModel(const std::shared_ptr<TiledModel>& model);
    void clearTiledModel();
    void setTiledModelByKey(key_t key, const std::shared_ptr<TiledModel>& model);
    void removeTiledModels(const KeySet& keys);

    std::shared_ptr<Elevation> elevationByKey(key_t key) const;
    std::shared_ptr<Elevation> elevationByKeyUnloaded(key_t key) const;
    std::shared_ptr<Elevation> elevation() const;
    bool hasElevation() const;
    std::vector<std::shared_ptr<Elevation>> elevationsUnloaded() const;
    std::vector<std::shared_ptr<Elevation>> elevations() const;
    std::vector<std::shared_ptr<Elevation>> elevationsByKeys(const KeySet& keys) const;
    void setElevation(const std::shared_ptr<Elevation>& elevation);
    void clearElevation();
    void setElevationByKey(key_t key, const std::shared_ptr<Elevation>& elevation);
    void removeElevations(const KeySet& keys);

    std::shared_ptr<Orthomosaic> orthomosaicByKey(key_t key) const;
    std::shared_ptr<Orthomosaic> orthomosaicByKeyUnloaded(key_t key) const;
    std::shared_ptr<Orthomosaic> orthomosaic() const;
    bool hasOrthomosaic() const;
    std::vector<std::shared_ptr<Orthomosaic>> orthomosaicsUnloaded() const;
    std::vector<std::shared_ptr<Orthomosaic>> orthomosaics() const;
    std::vector<std::shared_ptr<Orthomosaic>> orthomosaicsByKeys(const KeySet& keys) const;
    void setOrthomosaic(const std::shared_ptr<Orthomosaic>& orthomosaic);
    void clearOrthomosaic();
    void setOrthomosaicByKey(key_t key, const std::shared_ptr<Orthomosaic>& orthomosaic);
    void removeOrthomosaics(const KeySet& keys);

    std::shared_ptr<Images> imagesUnloaded() const;
    bool hasImages() const;
    std::shared_ptr<Images> images() const;
    void setImages(const std::shared_ptr<Images>& images);
    void clearImages();

    std::shared_ptr<Masks> masksByKey(key_t key) const;
    std::shared_ptr<Masks> masks() const;
    bool hasMasks() const;
    std::shared_ptr<Masks> masksUnloaded() const;
    std::vector<std::shared_ptr<Masks>> allMasksUnloaded() const;
    std::vector<std::shared_ptr<Masks>> allMasks() const;
    std::vector<std::shared_ptr<Masks>> masksByKeys(const KeySet& keys) const;
    void setMasks(const std::shared_ptr<Masks>& masks);
    void clearMasks();
    void setMasksByKey(key_t key, const std::shared_ptr<Masks>& masks);

    std::shared_ptr<DepthMaps> depthMapsByKey(key_t key) const;
    std::shared_ptr<DepthMaps> depthMapsByKeyUnloaded(key_t key) const;
    std::shared_ptr<DepthMaps> depthMaps() const;
    bool hasDepthMaps() const;
    std::vector<std::shared_ptr<DepthMaps>> allDepthMapsUnloaded() const;
    std::vector<std::shared_ptr<DepthMaps>> allDepthMaps() const;
    std::vector<std::shared_ptr<DepthMaps>> depthMapsByKeys(const KeySet& keys) const;
    void setDepthMaps(const std::shared_ptr<DepthMaps>& depthMaps);
    void clearDepthMaps();
    void setDepthMapsByKey(key_t key, const std::shared_ptr<DepthMaps>& depthMaps);
    void removeDepthMaps(const KeySet& keys);

    std::shared_ptr<Thumbnails> thumbnailsUnloaded() const;
    std::shared_ptr<Thumbnails> thumbnails() const;
    void setThumbnails(const std::shared_ptr<Thumbnails>& thumbnails);
    // Installs a new empty thumbnails asset.
    void createThumbnails();

    std::shared_ptr<Trajectory> trajectoryByKey(key_t key) const;
    std::shared_ptr<Trajectory> trajectory() const;
    bool hasTrajectory() const;
    std::vector<std::shared_ptr<Trajectory>> trajectoriesUnloaded() const;
    std::vector<std::shared_ptr<Trajectory>> trajectories() const;
    std::vector<std::shared_ptr<Trajectory>> trajectoriesByKeys(const KeySet& keys) const;
    void setTrajectory(const std::shared_ptr<Trajectory>& trajectory);
    void clearTrajectory();
    void setTrajectoryByKey(key_t key, const std::shared_ptr<Trajectory>& trajectory);

    std::shared_ptr<Chessboard> chessboard() const;
    std::vector<std::shared_ptr<Chessboard>> chessboards() const;
    void setChessboard(const std::shared_ptr<Chessboard>& chessboard);
    void setChessboardByKey(key_t key, const std::shared_ptr<Chessboard>& chessboard);

    // ---- Resolution, extent, marker placement and shape removal.
    double estimateResolution(const ProgressCallback& progress, bool skipMeshEstimate);
    double modelResolution(const ProgressCallback& progress);
    // The frame's box in the chunk's world coordinates; empty is (+max, -max) on every axis.
    bbox3<double> worldExtent();
    void placeMarker(const std::shared_ptr<Marker>& marker, const vector3<double>& point, bool checkVisibility);
    std::shared_ptr<Marker> createMarkerAt(const vector3<double>& point, bool checkVisibility);
    void removeShapes(const KeySet& shapeKeys);
    void removeShapeGroups(const KeySet& groupKeys, bool withShapes);
    void moveSelectedShapeGroups(key_t targetKey);
    void captureTimeRange(std::int64_t& min, std::int64_t& max);
    bool isStereoPair();
    bool hasModelInDefaultGroup();

    // Announced when an installed asset is replaced or removed: the frame, the type id and the key.
    static sigslot::signal<Frame*, int, key_t> assetRemoved;

private:
    template <class T>
    static void insertObject(ObjectCollection<T>& collection, const std::shared_ptr<T>& object, std::mutex& mutex);
    ObjectCollection<Asset>& assetCollection(int typeId);
    const ObjectCollection<Asset>* findAssetCollection(int typeId) const;
    std::string projectFolder() const;
    void deleteFolders(const std::vector<std::string>& folders) const;

    ObjectCollection<Camera> cameras_;
    ObjectCollection<Marker> markers_;
    ObjectCollection<Scalebar> scalebars_;
    std::map<int, ObjectCollection<Asset>> assets_;
    std::vector<std::string> createdFolders_;
    std::vector<std::string> releasedFolders_;
    std::string path_;
    std::atomic<bool> loaded_{true};
    std::atomic<bool> modified_{true};
};
