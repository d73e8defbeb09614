/*
 * Gives the asset types of a frame their typed accessors on top of Frame's generic calls, which
 * know an asset only by a type id and sometimes a key. A read passes an object_type id to an
 * untyped lookup and casts the result to the matching class, so the id and the template argument
 * have to be changed together. Writes hand the typed pointer to setAsset or setAssetByKey with the
 * same id, and clearing is a write of null. Getters built on defaultKey also ask the chunk which
 * key to use, so their answer depends on chunk state as well as on the frame.
 */
#include "document/chessboard.h"
#include "document/depth_maps.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/images.h"
#include "document/masks.h"
#include "document/mesh_model.h"
#include "document/orthomosaic.h"
#include "document/point_cloud.h"
#include "document/shapes.h"
#include "document/thumbnails.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/chunk.h"

namespace {

// The result shares ownership with the asset passed in. It is null for a null asset and also for
// an asset of another class, so a caller cannot tell a missing asset from one of the wrong type.
template <class T>
std::shared_ptr<T> as(const std::shared_ptr<Asset>& asset) {
    return std::dynamic_pointer_cast<T>(asset);
}

// The key of the chunk's default asset of the type, the one the typed getters of a frame return.
Object::key_t defaultKey(const Frame& frame, int typeId) {
    // The local pointer is tested before use: a frame without a chunk yields kNoKey instead of a
    // null dereference, and the getters then do their lookup with that key.
    const auto chunk = frame.chunk();
    return chunk ? chunk->defaultAssetKey(typeId) : kNoKey;
}

}  // namespace

// Differs from shapes() only in the lookup, assetUnloaded in place of asset; the type id and the
// cast are the same.
std::shared_ptr<Shapes> Frame::shapesUnloaded() const {
    return as<Shapes>(assetUnloaded(object_type::Shapes));
}
std::shared_ptr<Shapes> Frame::shapes() const {
    return as<Shapes>(asset(object_type::Shapes));
}
// Passing null here makes exactly the call that clearShapes() makes.
void Frame::setShapes(const std::shared_ptr<Shapes>& value) {
    setAsset(object_type::Shapes, value);
}
// Tests the uncast pointer of the unloaded lookup, so the question is answered without going
// through asset(). The class of the object is not checked at this point.
bool Frame::hasShapes() const {
    return assetUnloaded(object_type::Shapes) != nullptr;
}
void Frame::clearShapes() {
    setAsset(object_type::Shapes, nullptr);
}

std::shared_ptr<TiePoints> Frame::tiePointsUnloaded() const {
    return as<TiePoints>(assetUnloaded(object_type::TiePoints));
}
// One asset looked up by type id alone: no key is resolved and the chunk is not consulted, unlike
// the getters that use defaultKey.
std::shared_ptr<TiePoints> Frame::tiePoints() const {
    return as<TiePoints>(asset(object_type::TiePoints));
}
void Frame::setTiePoints(const std::shared_ptr<TiePoints>& value) {
    setAsset(object_type::TiePoints, value);
}
bool Frame::hasTiePoints() const {
    return assetUnloaded(object_type::TiePoints) != nullptr;
}
void Frame::clearTiePoints() {
    setAsset(object_type::TiePoints, nullptr);
}

std::shared_ptr<Images> Frame::imagesUnloaded() const {
    return as<Images>(assetUnloaded(object_type::Images));
}
std::shared_ptr<Images> Frame::images() const {
    return as<Images>(asset(object_type::Images));
}
void Frame::setImages(const std::shared_ptr<Images>& value) {
    setAsset(object_type::Images, value);
}
// A true result speaks for the unloaded lookup only, so a caller still has to test what images()
// returns.
bool Frame::hasImages() const {
    return assetUnloaded(object_type::Images) != nullptr;
}
void Frame::clearImages() {
    setAsset(object_type::Images, nullptr);
}

std::shared_ptr<Thumbnails> Frame::thumbnailsUnloaded() const {
    return as<Thumbnails>(assetUnloaded(object_type::Thumbnails));
}
std::shared_ptr<Thumbnails> Frame::thumbnails() const {
    return as<Thumbnails>(asset(object_type::Thumbnails));
}
void Frame::setThumbnails(const std::shared_ptr<Thumbnails>& value) {
    setAsset(object_type::Thumbnails, value);
}
// Installs a new, default-constructed Thumbnails. Going through setThumbnails keeps creation on
// the same route as an ordinary assignment, and nothing of an earlier thumbnails object is carried
// over.
void Frame::createThumbnails() {
    setThumbnails(std::make_shared<Thumbnails>());
}

// Both the type id and the key go to the lookup, so the key is to be read as the key of a point
// cloud and not of some other asset.
std::shared_ptr<PointCloud> Frame::pointCloudByKey(key_t key) const {
    return as<PointCloud>(assetByKey(object_type::PointCloud, key));
}
std::shared_ptr<PointCloud> Frame::pointCloudByKeyUnloaded(key_t key) const {
    return as<PointCloud>(assetByKeyUnloaded(object_type::PointCloud, key));
}
// The default key is resolved again on each call and nothing is cached here, so a new default in
// the chunk takes effect at the next call.
std::shared_ptr<PointCloud> Frame::pointCloud() const {
    return as<PointCloud>(assetByKey(object_type::PointCloud, defaultKey(*this, object_type::PointCloud)));
}
// Asks about the type as a whole and not about the default key, so true is no promise that
// pointCloud() returns an object.
bool Frame::hasPointCloud() const {
    return hasAssetOfType(object_type::PointCloud);
}
// Built on assetsOfType, while pointClouds() is built on assets. In both cases assetsAs turns the
// generic list into a typed one.
std::vector<std::shared_ptr<PointCloud>> Frame::pointCloudsUnloaded() const {
    return assetsAs<PointCloud>(assetsOfType(object_type::PointCloud, 0));
}
// The filter is handed on unchanged. Flags are combined with a bitwise or: estimateResolution(),
// for example, passes Enabled together with LaserScan.
std::vector<std::shared_ptr<PointCloud>> Frame::pointClouds(unsigned filter) const {
    return assetsAs<PointCloud>(assets(object_type::PointCloud, filter));
}
std::vector<std::shared_ptr<PointCloud>> Frame::pointCloudsByKeys(const KeySet& keys) const {
    return assetsAs<PointCloud>(assetsByKeys(object_type::PointCloud, keys));
}
// No key is passed, so setAsset decides which entry is written. Use setPointCloudByKey when one
// particular cloud is meant.
void Frame::setPointCloud(const std::shared_ptr<PointCloud>& value) {
    setAsset(object_type::PointCloud, value);
}
// Writes null without naming a key, whereas removePointClouds() is told exactly which keys to
// drop.
void Frame::clearPointCloud() {
    setAsset(object_type::PointCloud, nullptr);
}
// The key is given separately from the object; the key that value itself carries is not consulted
// here.
void Frame::setPointCloudByKey(key_t key, const std::shared_ptr<PointCloud>& value) {
    setAssetByKey(object_type::PointCloud, key, value);
}
void Frame::removePointClouds(const KeySet& keys) {
    removeAssets(object_type::PointCloud, keys);
}

std::shared_ptr<MeshModel> Frame::modelByKey(key_t key) const {
    return as<MeshModel>(assetByKey(object_type::MeshModel, key));
}
std::shared_ptr<MeshModel> Frame::modelByKeyUnloaded(key_t key) const {
    return as<MeshModel>(assetByKeyUnloaded(object_type::MeshModel, key));
}
// The default is looked up under the MeshModel id, so the choice of model is independent of which
// point cloud or elevation is the default.
std::shared_ptr<MeshModel> Frame::model() const {
    return as<MeshModel>(assetByKey(object_type::MeshModel, defaultKey(*this, object_type::MeshModel)));
}
bool Frame::hasModel() const {
    return hasAssetOfType(object_type::MeshModel);
}
std::vector<std::shared_ptr<MeshModel>> Frame::modelsUnloaded() const {
    return assetsAs<MeshModel>(assetsOfType(object_type::MeshModel, 0));
}
// The filter matters to the resolution code, which asks for enabled models here and then narrows
// them down to the chunk's default group.
std::vector<std::shared_ptr<MeshModel>> Frame::models(unsigned filter) const {
    return assetsAs<MeshModel>(assets(object_type::MeshModel, filter));
}
std::vector<std::shared_ptr<MeshModel>> Frame::modelsByKeys(const KeySet& keys) const {
    return assetsAs<MeshModel>(assetsByKeys(object_type::MeshModel, keys));
}
// As with the point cloud, the write names no key while model() reads by the default key, so the
// two agree only as far as setAsset and the chunk agree on the entry.
void Frame::setModel(const std::shared_ptr<MeshModel>& value) {
    setAsset(object_type::MeshModel, value);
}
void Frame::clearModel() {
    setAsset(object_type::MeshModel, nullptr);
}
void Frame::setModelByKey(key_t key, const std::shared_ptr<MeshModel>& value) {
    setAssetByKey(object_type::MeshModel, key, value);
}
// The type id confines the removal to models, so equal key numbers used by other asset types are
// not addressed.
void Frame::removeModels(const KeySet& keys) {
    removeAssets(object_type::MeshModel, keys);
}

std::shared_ptr<TiledModel> Frame::tiledModelByKey(key_t key) const {
    return as<TiledModel>(assetByKey(object_type::TiledModel, key));
}
std::shared_ptr<TiledModel> Frame::tiledModelByKeyUnloaded(key_t key) const {
    return as<TiledModel>(assetByKeyUnloaded(object_type::TiledModel, key));
}
// worldExtent() takes its tiled model from here, so the one under the default key is the one that
// counts for the frame's box.
std::shared_ptr<TiledModel> Frame::tiledModel() const {
    return as<TiledModel>(assetByKey(object_type::TiledModel, defaultKey(*this, object_type::TiledModel)));
}
bool Frame::hasTiledModel() const {
    return hasAssetOfType(object_type::TiledModel);
}
std::vector<std::shared_ptr<TiledModel>> Frame::tiledModelsUnloaded() const {
    return assetsAs<TiledModel>(assetsOfType(object_type::TiledModel, 0));
}
// Offers no filter: 0 is fixed here, unlike models() and pointClouds(), where the caller chooses
// the flags.
std::vector<std::shared_ptr<TiledModel>> Frame::tiledModels() const {
    return assetsAs<TiledModel>(assets(object_type::TiledModel, 0));
}
std::vector<std::shared_ptr<TiledModel>> Frame::tiledModelsByKeys(const KeySet& keys) const {
    return assetsAs<TiledModel>(assetsByKeys(object_type::TiledModel, keys));
}
void Frame::setTiledModel(const std::shared_ptr<TiledModel>& value) {
    setAsset(object_type::TiledModel, value);
}
void Frame::clearTiledModel() {
    setAsset(object_type::TiledModel, nullptr);
}
// Null is passed on like any other value, so what a keyed write of null does to the entry is
// decided by setAssetByKey.
void Frame::setTiledModelByKey(key_t key, const std::shared_ptr<TiledModel>& value) {
    setAssetByKey(object_type::TiledModel, key, value);
}
void Frame::removeTiledModels(const KeySet& keys) {
    removeAssets(object_type::TiledModel, keys);
}

std::shared_ptr<Elevation> Frame::elevationByKey(key_t key) const {
    return as<Elevation>(assetByKey(object_type::Elevation, key));
}
std::shared_ptr<Elevation> Frame::elevationByKeyUnloaded(key_t key) const {
    return as<Elevation>(assetByKeyUnloaded(object_type::Elevation, key));
}
// removeShapes() reaches the elevation patches through this getter, so it edits the elevation
// under the default key and no other.
std::shared_ptr<Elevation> Frame::elevation() const {
    return as<Elevation>(assetByKey(object_type::Elevation, defaultKey(*this, object_type::Elevation)));
}
bool Frame::hasElevation() const {
    return hasAssetOfType(object_type::Elevation);
}
// Pair this with elevations() with care: the two lists come from different generic calls, so match
// their entries by key and not by position.
std::vector<std::shared_ptr<Elevation>> Frame::elevationsUnloaded() const {
    return assetsAs<Elevation>(assetsOfType(object_type::Elevation, 0));
}
std::vector<std::shared_ptr<Elevation>> Frame::elevations() const {
    return assetsAs<Elevation>(assets(object_type::Elevation, 0));
}
std::vector<std::shared_ptr<Elevation>> Frame::elevationsByKeys(const KeySet& keys) const {
    return assetsAs<Elevation>(assetsByKeys(object_type::Elevation, keys));
}
void Frame::setElevation(const std::shared_ptr<Elevation>& value) {
    setAsset(object_type::Elevation, value);
}
void Frame::clearElevation() {
    setAsset(object_type::Elevation, nullptr);
}
void Frame::setElevationByKey(key_t key, const std::shared_ptr<Elevation>& value) {
    setAssetByKey(object_type::Elevation, key, value);
}
void Frame::removeElevations(const KeySet& keys) {
    removeAssets(object_type::Elevation, keys);
}

std::shared_ptr<Orthomosaic> Frame::orthomosaicByKey(key_t key) const {
    return as<Orthomosaic>(assetByKey(object_type::Orthomosaic, key));
}
std::shared_ptr<Orthomosaic> Frame::orthomosaicByKeyUnloaded(key_t key) const {
    return as<Orthomosaic>(assetByKeyUnloaded(object_type::Orthomosaic, key));
}
// Goes by the chunk's default key, while removeShapes() fetches its orthomosaic with asset() and
// the bare type id. A change to how the default is chosen has to consider both routes.
std::shared_ptr<Orthomosaic> Frame::orthomosaic() const {
    return as<Orthomosaic>(assetByKey(object_type::Orthomosaic, defaultKey(*this, object_type::Orthomosaic)));
}
bool Frame::hasOrthomosaic() const {
    return hasAssetOfType(object_type::Orthomosaic);
}
std::vector<std::shared_ptr<Orthomosaic>> Frame::orthomosaicsUnloaded() const {
    return assetsAs<Orthomosaic>(assetsOfType(object_type::Orthomosaic, 0));
}
std::vector<std::shared_ptr<Orthomosaic>> Frame::orthomosaics() const {
    return assetsAs<Orthomosaic>(assets(object_type::Orthomosaic, 0));
}
// The keys select the entries, so neither the default key nor a filter plays a part in this list.
std::vector<std::shared_ptr<Orthomosaic>> Frame::orthomosaicsByKeys(const KeySet& keys) const {
    return assetsAs<Orthomosaic>(assetsByKeys(object_type::Orthomosaic, keys));
}
void Frame::setOrthomosaic(const std::shared_ptr<Orthomosaic>& value) {
    setAsset(object_type::Orthomosaic, value);
}
void Frame::clearOrthomosaic() {
    setAsset(object_type::Orthomosaic, nullptr);
}
void Frame::setOrthomosaicByKey(key_t key, const std::shared_ptr<Orthomosaic>& value) {
    setAssetByKey(object_type::Orthomosaic, key, value);
}
void Frame::removeOrthomosaics(const KeySet& keys) {
    removeAssets(object_type::Orthomosaic, keys);
}

std::shared_ptr<Trajectory> Frame::trajectoryByKey(key_t key) const {
    return as<Trajectory>(assetByKey(object_type::Trajectory, key));
}
// A single trajectory, the default one, is what worldExtent() adds to the frame's box;
// trajectories() is the call for the whole list.
std::shared_ptr<Trajectory> Frame::trajectory() const {
    return as<Trajectory>(assetByKey(object_type::Trajectory, defaultKey(*this, object_type::Trajectory)));
}
bool Frame::hasTrajectory() const {
    return hasAssetOfType(object_type::Trajectory);
}
std::vector<std::shared_ptr<Trajectory>> Frame::trajectoriesUnloaded() const {
    return assetsAs<Trajectory>(assetsOfType(object_type::Trajectory, 0));
}
std::vector<std::shared_ptr<Trajectory>> Frame::trajectories() const {
    return assetsAs<Trajectory>(assets(object_type::Trajectory, 0));
}
std::vector<std::shared_ptr<Trajectory>> Frame::trajectoriesByKeys(const KeySet& keys) const {
    return assetsAs<Trajectory>(assetsByKeys(object_type::Trajectory, keys));
}
void Frame::setTrajectory(const std::shared_ptr<Trajectory>& value) {
    setAsset(object_type::Trajectory, value);
}
void Frame::clearTrajectory() {
    setAsset(object_type::Trajectory, nullptr);
}
void Frame::setTrajectoryByKey(key_t key, const std::shared_ptr<Trajectory>& value) {
    setAssetByKey(object_type::Trajectory, key, value);
}

std::shared_ptr<Masks> Frame::masksByKey(key_t key) const {
    return as<Masks>(assetByKey(object_type::Masks, key));
}
// Resolves the default key first, which masksUnloaded() does not do.
std::shared_ptr<Masks> Frame::masks() const {
    return as<Masks>(assetByKey(object_type::Masks, defaultKey(*this, object_type::Masks)));
}
bool Frame::hasMasks() const {
    return hasAssetOfType(object_type::Masks);
}
std::vector<std::shared_ptr<Masks>> Frame::allMasksUnloaded() const {
    return assetsAs<Masks>(assetsOfType(object_type::Masks, 0));
}
// The class name is already a plural, so the list getter carries the prefix; masks() is one
// object, and each entry of this list is an object of that same class.
std::vector<std::shared_ptr<Masks>> Frame::allMasks() const {
    return assetsAs<Masks>(assets(object_type::Masks, 0));
}
std::vector<std::shared_ptr<Masks>> Frame::masksByKeys(const KeySet& keys) const {
    return assetsAs<Masks>(assetsByKeys(object_type::Masks, keys));
}
void Frame::setMasks(const std::shared_ptr<Masks>& value) {
    setAsset(object_type::Masks, value);
}
void Frame::clearMasks() {
    setAsset(object_type::Masks, nullptr);
}
void Frame::setMasksByKey(key_t key, const std::shared_ptr<Masks>& value) {
    setAssetByKey(object_type::Masks, key, value);
}
// Looks up by type id alone, while masks() goes through the default key. The two choose their
// asset by different routes, so they should not be assumed to return the same object.
std::shared_ptr<Masks> Frame::masksUnloaded() const {
    return as<Masks>(assetUnloaded(object_type::Masks));
}

std::shared_ptr<DepthMaps> Frame::depthMapsByKey(key_t key) const {
    return as<DepthMaps>(assetByKey(object_type::DepthMaps, key));
}
// Keyed counterpart of the unloaded reads: the caller supplies the key, so the chunk's default is
// not involved.
std::shared_ptr<DepthMaps> Frame::depthMapsByKeyUnloaded(key_t key) const {
    return as<DepthMaps>(assetByKeyUnloaded(object_type::DepthMaps, key));
}
std::shared_ptr<DepthMaps> Frame::depthMaps() const {
    return as<DepthMaps>(assetByKey(object_type::DepthMaps, defaultKey(*this, object_type::DepthMaps)));
}
bool Frame::hasDepthMaps() const {
    return hasAssetOfType(object_type::DepthMaps);
}
std::vector<std::shared_ptr<DepthMaps>> Frame::allDepthMapsUnloaded() const {
    return assetsAs<DepthMaps>(assetsOfType(object_type::DepthMaps, 0));
}
// Returns a list of DepthMaps objects, whereas depthMaps() returns the single one under the
// default key.
std::vector<std::shared_ptr<DepthMaps>> Frame::allDepthMaps() const {
    return assetsAs<DepthMaps>(assets(object_type::DepthMaps, 0));
}
std::vector<std::shared_ptr<DepthMaps>> Frame::depthMapsByKeys(const KeySet& keys) const {
    return assetsAs<DepthMaps>(assetsByKeys(object_type::DepthMaps, keys));
}
void Frame::setDepthMaps(const std::shared_ptr<DepthMaps>& value) {
    setAsset(object_type::DepthMaps, value);
}
void Frame::clearDepthMaps() {
    setAsset(object_type::DepthMaps, nullptr);
}
void Frame::setDepthMapsByKey(key_t key, const std::shared_ptr<DepthMaps>& value) {
    setAssetByKey(object_type::DepthMaps, key, value);
}
void Frame::removeDepthMaps(const KeySet& keys) {
    removeAssets(object_type::DepthMaps, keys);
}

// Reads through asset() with no default key, unlike masks() and depthMaps(), although chessboards
// can also be written by key.
std::shared_ptr<Chessboard> Frame::chessboard() const {
    return as<Chessboard>(asset(object_type::Chessboard));
}
std::vector<std::shared_ptr<Chessboard>> Frame::chessboards() const {
    return assetsAs<Chessboard>(assets(object_type::Chessboard, 0));
}
void Frame::setChessboard(const std::shared_ptr<Chessboard>& value) {
    setAsset(object_type::Chessboard, value);
}
// The key given here is not seen by chessboard(), so storing under some key does not by itself
// decide what that getter returns.
void Frame::setChessboardByKey(key_t key, const std::shared_ptr<Chessboard>& value) {
    setAssetByKey(object_type::Chessboard, key, value);
}
