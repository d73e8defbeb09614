/*
 * Keeps the in-memory state of a raster pyramid: where its levels lie on the ground, which files
 * hold its tiles and blocks, and which patches hang on shapes. Level geometry is derived on demand
 * from the level 0 size and corners, so no geometry is stored per level. Edits change memory,
 * queue files and mark the asset modified; obsolete blocks stay on disk until a save commits.
 * Projection, bands, blocks and patches are guarded by mutex(), which is released before listeners
 * are notified, while tiles and the plain build fields carry no lock.
 */
#include "document/orthomosaic.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/text_utils.h"
#include "document/asset_container.h"
#include "core/variant.h"

Orthomosaic::Orthomosaic() : Asset(object_type::Orthomosaic) {
    // Marking the asset loaded makes load() return at once, since a new asset has no container to
    // read.
    setLoaded(true);
    Asset::setModified(true, 0);
}

Orthomosaic::Orthomosaic(const std::string& path) : Asset(object_type::Orthomosaic) { setPath(path); }

// Files of edits that were not committed go away with the asset; a finished commit has emptied the
// list by then.
Orthomosaic::~Orthomosaic() { removeTempFiles(); }

// ---- Level geometry.

std::uint64_t Orthomosaic::width(std::uint64_t level) const {
    if (level == 0) return width_;
    // A shift by 64 or more is undefined in C++, so such levels are answered directly: one pixel,
    // or none for an empty raster.
    if (level >= 64) return width_ ? 1 : 0;
    // Halving rounds up so that a partial pixel at the edge is kept: a width of 1001 at level 3
    // gives (1001 + 7) >> 3 = 126, not 125.
    return (width_ + (std::uint64_t(1) << level) - 1) >> level;
}

std::uint64_t Orthomosaic::height(std::uint64_t level) const {
    if (level == 0) return height_;
    if (level >= 64) return height_ ? 1 : 0;
    return (height_ + (std::uint64_t(1) << level) - 1) >> level;
}

vector2<double> Orthomosaic::origin(std::uint64_t level) const {
    if (level == 0) return {left, top};
    const double px = (right - left) / static_cast<double>(width_);
    const double py = (bottom - top) / static_cast<double>(height_);
    const double s = std::ldexp(1.0, static_cast<int>(level));
    // A level pixel spans s full-resolution pixels, yet the first one stays centred on the first
    // pixel of level 0, so the corner moves outwards by (s - 1) / 2 pixels, which is 3.5 at level
    // 3.
    return {left - 0.5 * px * (s - 1), top - 0.5 * py * (s - 1)};
}

vector2<double> Orthomosaic::farCorner(std::uint64_t level) const {
    if (level == 0) return {right, bottom};
    const double px = (right - left) / static_cast<double>(width_);
    const double py = (bottom - top) / static_cast<double>(height_);
    const double s = std::ldexp(1.0, static_cast<int>(level));
    const vector2<double> o = origin(level);
    // Rounded-up sizes can carry this corner past the raster's own: 1001 columns at level 3 span
    // 126 * 8 = 1008 pixels, starting 3.5 before the left edge and ending 3.5 past the right one.
    return {o.x + static_cast<double>(width(level)) * s * px, o.y + static_cast<double>(height(level)) * s * py};
}

double Orthomosaic::resolution(std::uint64_t level) const {
    const vector2<double> o = origin(level);
    const vector2<double> f = farCorner(level);
    const vector2<double> scale = crs().unitScale2(vector2<double>{(o.x + f.x) / 2, (o.y + f.y) / 2});
    return 0.5 * (scale.x * std::fabs(o.x - f.x) / static_cast<double>(width(level)) +
                  scale.y * std::fabs(o.y - f.y) / static_cast<double>(height(level)));
}

std::uint64_t Orthomosaic::levelForResolution(double metres) const {
    // The factor 1.1 lets a level slightly coarser than asked still count. With 0.1 at level 0 and
    // 0.39 wanted, log2(4.29) is about 2.1 and picks level 2; without it log2(3.9) would fall to
    // level 1.
    const double v = std::log(1.1 * metres / resolution(0)) / std::log(2.0);
    // Written as a negation so that NaN, as well as a request finer than level 0, ends at level 0.
    if (!(v >= 0)) return 0;
    const std::uint64_t level = v >= 2147483647.0 ? 2147483647u : static_cast<std::uint64_t>(std::floor(v));
    return levelCount == 0 ? 0 : std::min<std::uint64_t>(level, levelCount - 1);
}

void Orthomosaic::copyBuildParams(const Orthomosaic& other) {
    blendingMode = other.blendingMode;
    refineSeamlines = other.refineSeamlines;
    refineRoofEdges = other.refineRoofEdges;
    seamlinesDownscaleLevel = other.seamlinesDownscaleLevel;
    holeFillingDepth = other.holeFillingDepth;
    ghostingFilter = other.ghostingFilter;
}

// ---- Tiles.

void Orthomosaic::setTilePath(std::size_t index, const std::string& path) {
    if (index >= tiles_.size() || tiles_[index].path == path) return;
    // The asset owns the new file from here on. The tile's storedPath is left alone, and its
    // difference from path is what tells writeContainer that the tile was edited.
    tempFiles_.push_back(path);
    tiles_[index].path = path;
    Asset::setModified(true, 0);
}

void Orthomosaic::setTileMask(std::size_t index, const std::string& path) {
    if (index >= tiles_.size() || tiles_[index].mask == path) return;
    tempFiles_.push_back(path);
    tiles_[index].mask = path;
    Asset::setModified(true, 0);
}

void Orthomosaic::removeTempFiles() {
    for (const std::string& file : tempFiles_) {
        FileInfo info;
        if (!filesystem::fileInfo(file, info)) continue;
        if (!filesystem::removeFile(file)) std::cerr << "Error: Can't remove file " << file << std::endl;
    }
    tempFiles_.clear();
}

// ---- Projection and bands.

void Orthomosaic::setProjection(const OrthoProjection& projection) {
    // An invalid system is ignored and the previous projection stays.
    if (!projection.crs.isValid()) return;
    std::lock_guard<std::mutex> lock(mutex());
    projection_ = projection;
}

OrthoProjection Orthomosaic::crs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projection_;
}

std::vector<std::string> Orthomosaic::bands() const {
    std::lock_guard<std::mutex> lock(mutex());
    return bands_;
}

void Orthomosaic::setBands(const std::vector<std::string>& names) {
    const std::vector<std::string> kept = removeAlphaBands(names);
    std::lock_guard<std::mutex> lock(mutex());
    bands_ = kept;
}

ChannelLayout Orthomosaic::tileBands() const { return layoutOfBandNames(bands()); }

// ---- Orthophoto blocks.

bool Orthomosaic::hasOrthophotos() const {
    std::lock_guard<std::mutex> lock(mutex());
    return !orthophotoBlocks_.empty();
}

std::vector<std::string> Orthomosaic::orthophotoBlocks() const {
    std::lock_guard<std::mutex> lock(mutex());
    return orthophotoBlocks_;
}

void Orthomosaic::addOrthophotoBlock(const std::string& path) {
    {
        // The inner scope ends the lock before the notification, because a listener that asks for
        // the blocks takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex());
        orthophotoBlocks_.push_back(path);
    }
    Asset::setModified(true, 0);
    notifyChanged(OrthophotoBlocksChanged);
}

void Orthomosaic::clearOrthophotos() {
    clearPatches();
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (orthophotoBlocks_.empty()) return;
        // The files are only queued here. The container on disk still names them, so they are
        // deleted after a save has replaced it.
        obsoleteFiles_.insert(obsoleteFiles_.end(), orthophotoBlocks_.begin(), orthophotoBlocks_.end());
        orthophotoBlocks_.clear();
    }
    Asset::setModified(true, 0);
    notifyChanged(OrthophotoBlocksChanged);
}

// ---- Patches.

std::shared_ptr<Orthomosaic::Patch> Orthomosaic::patch(int shapeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = patches_.find(shapeId);
    return found == patches_.end() ? nullptr : found->second;
}

bool Orthomosaic::hasPatch(int shapeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    return patches_.count(shapeId) != 0;
}

std::set<int> Orthomosaic::patchKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::set<int> keys;
    for (const auto& entry : patches_) keys.insert(entry.first);
    return keys;
}

void Orthomosaic::setPatch(int shapeId, const std::shared_ptr<Patch>& value) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // A null value is stored as given: hasPatch then answers true, and writeContainer leaves
        // the entry out.
        patches_[shapeId] = value;
    }
    Asset::setModified(true, 0);
    notifyChanged(PatchesChanged);
}

void Orthomosaic::removePatches(const std::set<int>& shapeIds) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (int id : shapeIds) patches_.erase(id);
    }
    Asset::setModified(true, 0);
    notifyChanged(PatchesChanged);
}

void Orthomosaic::clearPatches() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (patches_.empty()) return;
        patches_.clear();
    }
    Asset::setModified(true, 0);
    notifyChanged(PatchesChanged);
}

// ---- Asset slots.

namespace {

std::int64_t sizeOf(const std::string& path) {
    if (path.empty()) return 0;
    FileInfo info;
    return filesystem::fileInfo(path, info) ? static_cast<std::int64_t>(info.size) : 0;
}

void rename(MetaData& data, const std::string& from, const std::string& to) {
    if (!data.contains(from)) return;
    data.setValue(to, data.value(from));
    data.remove(from);
}

}  // namespace

std::int64_t Orthomosaic::fileCount() const {
    // The result is a sum of bytes plus one, so it is not zero even when no tile or block file
    // exists.
    std::int64_t total = 1;
    for (const Tile& tile : tiles_) total += sizeOf(tile.path) + sizeOf(tile.mask);
    for (const std::string& block : orthophotoBlocks()) total += sizeOf(block);
    return total;
}

std::set<std::string> Orthomosaic::files() const {
    std::set<std::string> out;
    if (!path().empty()) out.insert(path());
    for (const std::string& block : orthophotoBlocks())
        if (!block.empty()) out.insert(block);
    for (const Tile& tile : tiles_) {
        if (!tile.mask.empty()) out.insert(tile.mask);
        if (!tile.path.empty()) out.insert(tile.path);
    }
    return out;
}

MetaData Orthomosaic::buildMeta() const {
    MetaData data = meta();
    rename(data, "orthomosaic/blending_mode", "BuildOrthomosaic/blending_mode");
    rename(data, "orthomosaic/duration", "BuildOrthomosaic/duration");
    const std::string surface = data.value("orthomosaic/ortho_surface");
    if (!surface.empty()) {
        const std::string lower = toLower(surface);
        int value = -1;
        if (lower == "true")
            value = 1;
        else if (lower == "false")
            value = 0;
        else if (std::all_of(surface.begin(), surface.end(), [](char c) { return c >= '0' && c <= '9'; }))
            value = Variant(surface).toInt32();
        // The old flag becomes a surface number: "true" or "1" gives "2", "false" or "0" gives
        // "4". Any other text sets nothing. The rename below then moves the number to its final
        // key, so it has to come last.
        if (value == 1) data.setValue("BuildOrthomosaic/ortho_surface", "2");
        if (value == 0) data.setValue("BuildOrthomosaic/ortho_surface", "4");
    }
    rename(data, "BuildOrthomosaic/ortho_surface", "BuildOrthomosaic/surface_data");
    return data;
}
