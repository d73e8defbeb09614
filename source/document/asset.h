#pragma once

// The base of every product a frame stores (tie points, depth maps, point clouds, models, ...). The asset
// holds the data, kept in a container below the frame's folder and read on first use; its chunk-level
// entry, the `AssetBase`, holds what the chunk knows of the product (label, group, placement).

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "document/frame_object.h"
#include "geom/matrix.h"

class AssetBase;
class Frame;

namespace asset_filter {
constexpr unsigned Enabled = 0x1;
constexpr unsigned Selected = 0x2;
constexpr unsigned Default = 0x4;
constexpr unsigned LaserScan = 0x8;
constexpr unsigned NotLaserScan = 0x10;
constexpr unsigned Active = 0x20;
constexpr unsigned HasSelection = 0x40;
constexpr unsigned CompatibleReference = 0x80;
constexpr unsigned Grouped = 0x100;
}  // namespace asset_filter

class Asset : public FrameObject {
public:
    // Stamps the creation version and time without announcing anything; loaded and modified start false.
    explicit Asset(int typeId);
    ~Asset() override;

    // Stores the modified flag only: the frame is not marked and nobody is told.
    void setModified(bool modified, int flags) override;

    // Reads the asset's container; the base does nothing.
    virtual void load(const ProgressCallback& progress);
    // Writes the asset's container below its frame's folder; the base does nothing.
    virtual void store(const ProgressCallback& progress);
    // Installs a copy into the target frame (key -1: as the frame's default of the type) and returns it;
    // the base returns null.
    virtual std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                        const ProgressCallback& progress);
    // copy, then renumbers cameras by the map and applies the matrix unless it is exactly the identity.
    virtual std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key,
                                                   const KeyMap* cameraKeys, const matrix4x4<double>* matrix,
                                                   const ProgressCallback& progress);
    // Stored items the data occupies (1 for the container itself); the base has none.
    virtual std::int64_t fileCount() const;
    // Items that need storing; the base has none.
    virtual std::int64_t modifiedCount() const;
    // The container path and the data files.
    virtual std::set<std::string> files() const;
    virtual void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress);
    virtual void remapCameras(const KeyMap& cameraKeys);
    virtual void applyTransform(const matrix4x4<double>& matrix);
    // Whether the asset is the active one of its kind; the base answers true.
    virtual bool isActive() const;
    // Whether a selection of the asset's elements is held; the base answers false.
    virtual bool hasSelection() const;

    std::string path() const;
    void setPath(const std::string& path);
    // The folder of the container.
    std::string folder() const;
    bool isLoaded() const { return loaded_.load(); }
    void setLoaded(bool loaded) { loaded_.store(loaded); }
    bool isModified() const { return modified_.load(); }

    std::shared_ptr<AssetBase> assetBase() const;
    bool isLaserScan() const;
    void setLaserScan(bool laserScan);
    bool isDefault() const;
    // The entry's test, then 0x20 (active) and 0x40 (holds a selection) on the asset itself.
    bool matchesFilter(unsigned mask) const;

private:
    mutable std::mutex pathMutex_;
    std::string path_;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> modified_{false};
};

// The assets of one class from a list of assets, in order; null entries and other classes are left out.
template <class T>
std::vector<std::shared_ptr<T>> assetsAs(const std::vector<std::shared_ptr<Asset>>& assets) {
    std::vector<std::shared_ptr<T>> result;
    for (const auto& asset : assets)
        if (auto typed = std::dynamic_pointer_cast<T>(asset)) result.push_back(std::move(typed));
    return result;
}
