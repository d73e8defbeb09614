/*
 * Gives stored products their default behaviour: loading, storing and editing do nothing and
 * copying yields null until a class overrides them. The path is guarded by a mutex and the loaded
 * and modified states are atomic. Questions about laser scans, defaults and most filter bits go to
 * the chunk-level entry, which is looked up on each call and may be absent.
 */
#include "document/asset.h"

#include "core/path_names.h"
#include "document/asset_base.h"
#include "document/frame.h"
#include "image/metadata/project_info.h"

Asset::Asset(int typeId) : FrameObject(typeId) {
    // The earlier flag value is put back rather than plain false, so an enclosing use of the flag
    // survives.
    const bool previous = setFlag(true);
    stampCreationInfo(*this);
    setFlag(previous);
    // Cleared after the stamp, so that a new asset starts unmodified whatever the stamping set.
    loaded_.store(false);
    modified_.store(false);
}

Asset::~Asset() = default;

// Only setting the flag reaches the frame; clearing it leaves the frame's own mark as it is.
void Asset::setModified(bool modified, int) {
    modified_.store(modified);
    // A saved project writes only the chunks whose frames say they changed: an edit of the asset alone
    // must reach its frame, or the next save drops it.
    if (modified)
        if (const std::shared_ptr<Frame> owner = frame()) owner->setModifiedSilently(true);
}

void Asset::load(const ProgressCallback&) {}

void Asset::store(const ProgressCallback&) {}

std::shared_ptr<Asset> Asset::copy(const std::shared_ptr<Frame>&, key_t, const ProgressCallback&) {
    return {};
}

std::shared_ptr<Asset> Asset::copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                              const matrix4x4<double>* matrix, const ProgressCallback& progress) {
    std::shared_ptr<Asset> result = copy(target, key, progress);
    // Without a copy there is nothing to remap or transform.
    if (!result) return result;
    if (cameraKeys) result->remapCameras(*cameraKeys);
    if (matrix) {
        const matrix4x4<double> identity = matrix4x4<double>::identity();
        bool same = true;
        // The comparison has no tolerance: a single element of 1e-12 in place of 0 already causes
        // applyTransform().
        for (int i = 0; i < 16; ++i) same = same && (*matrix)[i] == identity[i];
        if (!same) result->applyTransform(*matrix);
    }
    return result;
}

std::int64_t Asset::fileCount() const {
    return 0;
}

std::int64_t Asset::modifiedCount() const {
    return 0;
}

std::set<std::string> Asset::files() const {
    std::set<std::string> result;
    const std::string container = path();
    if (!container.empty()) result.insert(container);
    return result;
}

void Asset::removeCameras(const KeySet&, const ProgressCallback&) {}

void Asset::remapCameras(const KeyMap&) {}

void Asset::applyTransform(const matrix4x4<double>&) {}

bool Asset::isActive() const {
    return true;
}

bool Asset::hasSelection() const {
    return false;
}

std::string Asset::path() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
}

void Asset::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;
}

std::string Asset::folder() const {
    return filesystem::parentPath(path());
}

std::shared_ptr<AssetBase> Asset::assetBase() const {
    // Null when there is no base or it is of another class.
    return std::dynamic_pointer_cast<AssetBase>(base());
}

bool Asset::isLaserScan() const {
    const auto entry = assetBase();
    return entry && entry->isLaserScan();
}

void Asset::setLaserScan(bool laserScan) {
    if (const auto entry = assetBase()) entry->setLaserScan(laserScan);
}

bool Asset::isDefault() const {
    const auto entry = assetBase();
    return entry && entry->isDefault();
}

bool Asset::matchesFilter(unsigned mask) const {
    // An asset without an entry skips these tests: for the mask Default | Active, isActive() alone
    // then decides.
    if (const auto entry = assetBase())
        if (!entry->matchesFilter(mask)) return false;
    if ((mask & asset_filter::Active) && !isActive()) return false;
    if (mask & asset_filter::HasSelection) return hasSelection();
    return true;
}
