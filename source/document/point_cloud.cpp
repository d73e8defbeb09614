/*
 * Holds a point cloud's tiles, placement and appearance, and answers questions about its
 * coordinates, its points, its files and whether it is the active one. Placement follows one
 * pattern: a cloud with a valid coordinate system of its own is placed by that, and otherwise the
 * asset entry it belongs to decides. Reading points goes through a read-only PointCloudEditor that
 * walks the node tree. Tiles and the coordinate system are guarded by mutex(), the transform and
 * the bands by viewMutex_, and both locks are released before listeners are notified.
 */
#include "document/point_cloud.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/text_utils.h"
#include "crs/crs_transformer.h"
#include "crs/matrix_ops.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/asset_container.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud_cmd.h"
#include "document/trajectory.h"
#include "document/transform.h"
#include "image/metadata/meta_data.h"

// Static, so one signal serves all clouds; the pointer it carries tells the listener which cloud
// changed.
sigslot::signal<PointCloud*> PointCloud::filterChanged;
sigslot::signal<PointCloud*> PointCloud::statisticsChanged;
sigslot::signal<PointCloud*> PointCloud::selectionChanged;

namespace {

// A range whose low end lies above its high end contains no value, so it cannot be mistaken for a
// filter that was really set.
constexpr std::pair<int, int> kNoConfidenceFilter{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
// The negated maximum is needed for the low extreme, because min() of a double is the smallest
// positive number and not the lowest one.
constexpr std::pair<double, double> kNoScanAngleFilter{std::numeric_limits<double>::max(),
                                                        -std::numeric_limits<double>::max()};

}  // namespace

PointCloud::PointCloud()
    : Asset(object_type::PointCloud),
      bands_{"Red", "Green", "Blue"},
      confidenceFilter_(kNoConfidenceFilter),
      scanAngleFilter_(kNoScanAngleFilter),
      thread_(std::make_unique<PointCloudThread>(this)) {
    // A cloud made without a path exists only in memory, so it counts as loaded and as having
    // unsaved changes.
    setLoaded(true);
    Asset::setModified(true, 0);
}

PointCloud::PointCloud(const std::string& path) : PointCloud() {
    color_.store(defaultColor());
    hasColor_.store(true);
    setPath(path);
    // Reverses the state left by the delegated constructor: a cloud made from a path has yet to be
    // loaded and has nothing to save. These calls come last so that the earlier steps cannot
    // override them.
    setLoaded(false);
    Asset::setModified(false, 0);
}

PointCloud::~PointCloud() {
    // The thread was given a pointer to this object, so it has to finish before the members go
    // away.
    thread_->requestQuit();
    thread_->join();
}

// ---- Tiles.

void PointCloud::addTile(const std::shared_ptr<Tile>& tile) {
    if (!tile) return;
    std::lock_guard<std::mutex> lock(mutex());
    tiles_.push_back(tile);
}

std::shared_ptr<PointCloud::Tile> PointCloud::firstTile() const {
    std::lock_guard<std::mutex> lock(mutex());
    // Null when there are no tiles, because front() of an empty vector is undefined.
    return tiles_.empty() ? nullptr : tiles_.front();
}

std::vector<std::shared_ptr<PointCloud::Tile>> PointCloud::tilesCopy() const {
    std::lock_guard<std::mutex> lock(mutex());
    // Copies the list but shares the tiles. Callers can walk it without holding the lock, and a
    // tile added meanwhile does not disturb them.
    return tiles_;
}

// ---- Attributes.

CoordinateSystem PointCloud::crs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return crs_;
}

void PointCloud::setCrs(const CoordinateSystem& crs) {
    {
        // The inner block ends the lock before the notification; a listener that calls crs() would
        // otherwise wait on a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(mutex());
        crs_ = crs;
    }
    Asset::setModified(true, 0);
    notifyChanged(0);
}

matrix4x4<double> PointCloud::transform() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return transform_;
}

void PointCloud::setTransformRecord(const matrix4x4<double>& m) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        transform_ = m;
    }
    Asset::setModified(true, 0);
    notifyChanged(0);
}

// The new matrix is applied after the present one: a point p ends up at m * (old * p).
void PointCloud::applyTransform(const matrix4x4<double>& m) { setTransformRecord(crsmath::mul(m, transform())); }

std::vector<std::string> PointCloud::bands() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return bands_;
}

void PointCloud::setBands(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(viewMutex_);
    bands_ = removeAlphaBands(names);
}

void PointCloud::copyAppearance(const PointCloud& other) {
    // Takes over metadata and colour only; points, transform and coordinate system stay as they
    // are.
    copyMetaFrom(other);
    color_.store(other.color_.load());
    hasColor_.store(other.hasColor_.load());
}

// This getter and those below each fetch their own copy of the statistics, so two calls may
// reflect different states. Code that needs several values that agree should take statisticsCopy()
// once.
std::uint64_t PointCloud::pointCount() const { return statisticsCopy().validCount; }
double PointCloud::coordinatePrecision() const { return statisticsCopy().coordinatePrecision; }
bool PointCloud::hasPointColors() const { return statisticsCopy().hasPointColors; }
bool PointCloud::hasPointNormals() const { return statisticsCopy().hasPointNormals; }
bool PointCloud::hasPointIntensity() const { return statisticsCopy().hasPointIntensity; }
bool PointCloud::hasPointConfidence() const { return statisticsCopy().hasPointConfidence; }
bool PointCloud::hasPointReturnIndex() const { return statisticsCopy().hasPointReturnIndex; }
bool PointCloud::hasPointReturnCount() const { return statisticsCopy().hasPointReturnCount; }
bool PointCloud::hasPointScanAngle() const { return statisticsCopy().hasPointScanAngle; }
bool PointCloud::hasPointSourceId() const { return statisticsCopy().hasPointSourceId; }
bool PointCloud::hasPointTimestamp() const { return statisticsCopy().hasPointTimestamp; }
bool PointCloud::hasPointRowIndex() const { return statisticsCopy().hasPointRowIndex; }
bool PointCloud::hasPointColumnIndex() const { return statisticsCopy().hasPointColumnIndex; }

// ---- Coordinates.

CoordinateSystem PointCloud::internalCrs() const {
    const CoordinateSystem own = crs();
    // A local system is returned unchanged, while any other is replaced by its geocentric form.
    // toChunk() starts its datum change from this result.
    if (own.isValid()) return own.kind == CrsLocal ? own : own.geocentricCrs();
    if (const auto base = assetBase()) return base->crs();
    return CoordinateSystem();
}

matrix4x4<double> PointCloud::toChunk() const {
    const matrix4x4<double> m = transform();
    if (crs().isValid()) {
        const std::shared_ptr<Chunk> owner = chunk();
        // Without a chunk there is no frame to convert into, so the bare transform is returned.
        if (!owner) return m;
        const matrix4x4<double> datum = CoordinateSystem::datumTransform(internalCrs(), owner->worldCrs());
        // Read from right to left: m leads from the cloud to its world system, datum to the
        // chunk's world system, and the inverted chunk transform into the chunk's internal
        // coordinates.
        return crsmath::mul(crsmath::inv(owner->transform().matrix()), crsmath::mul(datum, m));
    }
    // Without a system of its own the cloud lies in the frame of its asset entry, which knows its
    // own way to the chunk.
    if (const auto base = assetBase()) return crsmath::mul(base->toChunk(), m);
    return m;
}

bool PointCloud::usableInChunk() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return false;
    const CoordinateSystem own = crs();
    // With its own system the cloud needs no alignment, only a datum that goes with the chunk's.
    if (own.isValid()) return CoordinateSystem::datumsCompatible(own, owner->crs());
    const auto base = assetBase();
    // Only laser scans have to be aligned; a cloud without an entry, or with an entry of another
    // kind, is usable as it is.
    return !base || !base->isLaserScan() || base->isAligned(false);
}

matrix4x4<double> PointCloud::toWorld() const {
    const matrix4x4<double> m = transform();
    // With its own system the transform already ends in world coordinates, so the entry's
    // placement must not be applied on top.
    if (crs().isValid()) return m;
    if (const auto base = assetBase()) return crsmath::mul(base->toWorld(), m);
    return m;
}

bool PointCloud::isGeoreferenced() const {
    if (crs().isValid()) return true;
    if (const auto base = assetBase()) return base->isGeoreferenced();
    return false;
}

// ---- Trajectory and stations.

std::shared_ptr<Trajectory> PointCloud::trajectory() const {
    const auto base = assetBase();
    if (!base) return nullptr;
    const auto link = base->trajectoryBase();
    if (!link) return nullptr;
    const std::shared_ptr<Frame> owner = frame();
    // Having no link is an ordinary case and gives null above, but a link cannot be followed
    // without a frame to look in, and that is an error.
    if (!owner) throw null_frame();
    return owner->trajectoryByKey(link->key());
}

void PointCloud::setTrajectory(const std::shared_ptr<Trajectory>& value) {
    const auto base = assetBase();
    if (!base) return;
    // A null value removes the link. The link is kept on the asset entry, so without an entry the
    // call does nothing.
    base->setTrajectoryBase(value ? value->assetBase() : nullptr);
}

std::vector<std::shared_ptr<Camera>> PointCloud::scanCameras() const {
    std::vector<std::shared_ptr<Camera>> out;
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) return out;
    for (const auto& camera : owner->cameras(camera_filter::LaserScan)) {
        const auto base = camera->cameraBase();
        const auto scan = base ? base->pointCloud() : nullptr;
        // The type is compared along with the key, so an asset of another kind with an equal key
        // is not taken for this cloud.
        if (scan && scan->typeId() == object_type::PointCloud && scan->key() == key()) out.push_back(camera);
    }
    return out;
}

// ---- Metadata.

MetaData PointCloud::buildMeta() const {
    // Renames happen on a copy; the stored metadata keeps its old keys, and callers see the new
    // ones only through this method.
    MetaData data = meta();
    static const std::pair<const char*, const char*> kRenames[] = {
        {"dense_cloud/depth_downscale", "BuildDepthMaps/downscale"},
        {"dense_cloud/depth_filter_mode", "BuildDepthMaps/filter_mode"},
        {"depth/duration", "BuildDepthMaps/duration"},
        {"dense_cloud/density", "BuildPointCloud/density"},
        {"dense_cloud/resolution", "BuildPointCloud/resolution"},
        {"dense_cloud/duration", "BuildPointCloud/duration"},
    };
    for (const auto& [from, to] : kRenames) {
        // Skipping absent keys avoids creating empty entries. When both names are present, the
        // value under the old one replaces the other.
        if (!data.contains(from)) continue;
        data.setValue(to, data.value(from));
        data.remove(from);
    }
    const std::string legacy = "BuildDenseCloud/";
    // Matches are collected first, because the second loop removes and adds entries and must not
    // do so in the container being walked.
    std::vector<std::pair<std::string, std::string>> moved;
    for (const auto& [key, value] : data.data())
        if (key.compare(0, legacy.size(), legacy) == 0) moved.emplace_back(key, value);
    for (const auto& [key, value] : moved) {
        data.remove(key);
        // Keeps the rest of the key: "BuildDenseCloud/duration" becomes
        // "BuildPointCloud/duration".
        data.setValue("BuildPointCloud/" + key.substr(legacy.size()), value);
    }
    return data;
}

double PointCloud::resolution() const {
    const MetaData data = buildMeta();
    // The value from building takes precedence over the one from an import. Reading through
    // buildMeta() means that old key names are found too.
    const std::string text = data.contains("BuildPointCloud/resolution") ? data.value("BuildPointCloud/resolution")
                                                                          : data.value("ImportPointCloud/resolution");
    return parseRational(text);
}

// ---- Reader conveniences.

namespace {

// The centre of a point's quantisation cell in the node's box.
vector3<double> cellCentre(const PointCloudPoint& p, const bbox3<double>& box, double cells) {
    // The added 0.5 moves from the cell's lower edge to its middle: for a box from 0 to 8 with 4
    // cells, position 1 gives 1.5 * 8 / 4 = 3, the centre of the cell from 2 to 4.
    return {box.min.x + (p.position[0] + 0.5) * (box.max.x - box.min.x) / cells,
            box.min.y + (p.position[1] + 0.5) * (box.max.y - box.min.y) / cells,
            box.min.z + (p.position[2] + 0.5) * (box.max.z - box.min.z) / cells};
}

vector3<double> mapProjective(const matrix4x4<double>& m, const vector3<double>& p) {
    // For an affine matrix w is 1 and the division changes nothing; it matters only for a
    // projective bottom row. A point with w = 0 has no finite image.
    const double w = m(3, 0) * p.x + m(3, 1) * p.y + m(3, 2) * p.z + m(3, 3);
    return {(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) * p.z + m(0, 3)) / w,
            (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) * p.z + m(1, 3)) / w,
            (m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) * p.z + m(2, 3)) / w};
}

}  // namespace

// Maps every counted point and not just the corners of the boxes, since the map may be curved and
// the corners may lie away from any point. Without leaves the loop does not run, and the box stays
// as constructed.
bbox3<double> PointCloud::mappedBox(const std::function<vector3<double>(const vector3<double>&)>& map,
                                    const ProgressCallback& progress) {
    const auto reader = PointCloudEditor::open(sharedAs<PointCloud>(), true);
    const PointCloudIndex& index = reader->index();
    bbox3<double> box;
    const std::vector<std::uint32_t> leaves = reader->leavesByOffset();
    const double cells = reader->gridSize();
    // Declared outside the loop so that one record is reused for all leaves.
    PointCloudIndex::NodeData node;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        reader->readNode(leaves[i], node, true);
        const bbox3<double> nb = index.nodeBox(leaves[i]);
        for (const PointCloudPoint& p : node.points) {
            // Points with the top bit of the class byte set are left out, here as in
            // samplePoints().
            if (!(p.classByte & 0x80)) box.add(map(cellCentre(p, nb, cells)));
        }
        progress.progress(100.0 * static_cast<double>(i + 1) / static_cast<double>(leaves.size()));
    }
    return box;
}

bbox3<double> PointCloud::boundingBoxByMatrix(const matrix4x4<double>& m, const ProgressCallback& progress) {
    return mappedBox([&m](const vector3<double>& p) { return mapProjective(m, p); }, progress);
}

bbox3<double> PointCloud::boundingBox(const CrsTransformer& transformer, const ProgressCallback& progress) {
    return mappedBox([&transformer](const vector3<double>& p) { return transformer.toCrs(p); }, progress);
}

// Walks the tree level by level from the root, so even a small sample covers the whole extent. The
// limit is tested between levels: one that has been started is finished, so that no region ends up
// denser than the rest. The result can therefore exceed 1000 points, and with exactly 1000 another
// level is still read.
void PointCloud::samplePoints(std::vector<vector3<double>>& out, const matrix4x4<double>& m,
                              const ProgressCallback& progress) {
    out.clear();
    const auto reader = PointCloudEditor::open(sharedAs<PointCloud>(), true);
    const PointCloudIndex& index = reader->index();
    const double cells = reader->gridSize();
    std::vector<std::uint32_t> level;
    // Node 0 is the root; an index without nodes gives an empty sample.
    if (!index.nodes.empty()) level.push_back(0);
    PointCloudIndex::NodeData node;
    while (!level.empty() && out.size() <= 1000) {
        std::vector<std::uint32_t> next;
        for (std::uint32_t n : level) {
            reader->readNode(n, node, true);
            const bbox3<double> nb = index.nodeBox(n);
            for (const PointCloudPoint& p : node.points)
                if (!(p.classByte & 0x80)) out.push_back(cellCentre(p, nb, cells));
            for (std::uint32_t child : index.nodes[n].children)
                if (child != PointCloudIndex::NoNode) next.push_back(child);
        }
        level.swap(next);
    }
    // Mapped once at the end, after the walk has gathered the points in the coordinates of the
    // node boxes.
    for (auto& p : out) p = mapProjective(m, p);
    progress.progress(100);
}

// ---- Asset slots.

namespace {

// The weight is a number of bytes from the first source that applies: the file, the stored data or
// the tile in memory. A file whose status cannot be read weighs 0.
std::int64_t tileWeight(const PointCloud::Tile& tile) {
    if (!tile.path.empty()) {
        FileInfo info;
        return filesystem::fileInfo(tile.path, info) ? static_cast<std::int64_t>(info.size) : 0;
    }
    if (!tile.data.empty()) return static_cast<std::int64_t>(tile.data.size());
    if (tile.memory) return static_cast<std::int64_t>(tile.memory->byteSize());
    return 0;
}

}  // namespace

std::int64_t PointCloud::fileCount() const {
    // Starts at 1 for the cloud itself, so the total is never 0 even without tiles: two files of
    // 500 and 300 bytes give 801.
    std::int64_t total = 1;
    for (const auto& tile : tilesCopy()) total += tileWeight(*tile);
    return total;
}

std::int64_t PointCloud::modifiedCount() const {
    std::int64_t total = isModified() ? 1 : 0;
    for (const auto& tile : tilesCopy()) {
        // A tile with a path already has its data in a file, so it adds nothing to what remains to
        // be saved.
        if (!tile->path.empty()) continue;
        total += static_cast<std::int64_t>(tile->data.size());
        if (tile->memory) total += static_cast<std::int64_t>(tile->memory->byteSize());
    }
    return total;
}

std::set<std::string> PointCloud::files() const {
    // A set, so a file shared by several tiles is listed once.
    std::set<std::string> out;
    const std::string container = path();
    if (!container.empty()) out.insert(container);
    for (const auto& tile : tilesCopy())
        if (!tile->path.empty()) out.insert(tile->path);
    return out;
}

namespace {

enum class Designation { None, Designated, NotDesignated };

// Whether the chunk names active laser scans (a point cloud or a group of them), and whether it names this one.
Designation designation(const AssetBase& base, const Chunk& owner) {
    const Object::key_t activeKey = owner.defaultAssetKey(object_type::PointCloud);
    const Object::key_t activeGroup = owner.defaultAssetGroupKey(object_type::PointCloud);
    // Kept apart from NotDesignated because the callers then apply their own default rules,
    // whereas a chunk that names some other scan rules this one out.
    if (activeKey == kNoKey && activeGroup == kNoKey) return Designation::None;
    // A scan named directly counts even when it is disabled; one reached through its group must
    // also be enabled.
    if (base.key() == activeKey) return Designation::Designated;
    const auto group = base.group();
    return group && group->key() == activeGroup && base.enabled() ? Designation::Designated
                                                                  : Designation::NotDesignated;
}

}  // namespace

bool PointCloud::isActive() const {
    const auto base = assetBase();
    if (!base) return false;
    const auto owner = base->chunk();
    if (!owner) return false;
    // Clouds that are not laser scans have a single active one per chunk, so comparing keys
    // settles it.
    if (!base->isLaserScan()) return owner->defaultAssetKey(object_type::PointCloud) == base->key();
    const Designation named = designation(*base, *owner);
    // A choice made in the chunk overrides the checks below, which apply only when nothing is
    // named.
    if (named != Designation::None) return named == Designation::Designated;
    if (!base->enabled()) return false;
    const CoordinateSystem own = crs();
    // A cloud without its own system skips this test and depends on the alignment alone.
    if (own.isValid() && !CoordinateSystem::datumsCompatible(own, owner->crs())) return false;
    return base->isAligned(false);
}

// The counterpart for any asset that hangs on a laser scan entry. It sees just the entry, so when
// the chunk names nothing, alignment alone decides.
bool PointCloud::isActiveAsset(const Asset& asset) {
    const auto base = asset.assetBase();
    if (!base || !base->isLaserScan()) return false;
    const auto owner = base->chunk();
    if (!owner) return false;
    const Designation named = designation(*base, *owner);
    if (named != Designation::None) return named == Designation::Designated;
    return base->isAligned(false);
}

std::uint32_t PointCloud::defaultColor() { return AssetBase::defaultColor(object_type::PointCloud); }

void PointCloud::setDefaultColor(std::uint32_t color) { AssetBase::setDefaultColor(object_type::PointCloud, color); }

// ---- Signals.

void PointCloud::emitFilterChanged() {
    // Listeners hear nothing while flag() is set; the two methods below follow the same rule.
    if (!flag()) filterChanged(this);
}

void PointCloud::emitStatisticsChanged() {
    if (!flag()) statisticsChanged(this);
}

void PointCloud::emitSelectionChanged() {
    if (!flag()) selectionChanged(this);
}
