/*
 * Serves windows of float heights at a chosen pyramid level from tiled TIFF files and lays
 * shape-bound patches over them. The geometry helpers turn a level into pixel counts and world
 * coordinates; readRegion picks the tile group that holds the level, clips each overlapping tile
 * to the window, copies its pixels and hands the image to applyPatches. load fills the model
 * through read, while store and copy delegate to write and copyTo. Projection, palette, patches
 * and the list of uncommitted files are guarded by mutex(); tiles, sizes and extent are plain
 * fields. Change announcements are sent with that mutex released.
 */
#include "document/elevation.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "document/asset_container.h"
#include "document/elevation_patches.h"
#include "document/frame.h"
#include "document/raster_readers.h"
#include "document/shapes.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

namespace {

// Rounds up, so a partly covered last pixel still counts: size 5 at level 1 gives (5 + 2 - 1) / 2
// = 3. From level 62 on the answer is 1 without shifting, which keeps the shift within 64 bits.
std::int64_t levelSize(std::int64_t size, std::int64_t level) {
    if (size <= 0) return 0;
    if (level <= 0) return size;
    if (level >= 62) return 1;
    const std::int64_t scale = std::int64_t(1) << level;
    return (size + scale - 1) / scale;
}

// Level-0 pixels per pixel of the level, as a double: level 3 gives 8. The clamp to 1000 keeps the
// result finite, since a double overflows at 2^1024.
double scaleOf(std::int64_t level) {
    return std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(level, 0, 1000)));
}

}  // namespace

Elevation::Elevation() : Asset(object_type::Elevation) {
    // There is no container to read yet, so load() must return at once for such an asset, and the
    // modified flag keeps write() from skipping it.
    setLoaded(true);
    setModified(true, 0);
}

Elevation::Elevation(const std::string& path) : Asset(object_type::Elevation) {
    setPath(path);
}

Elevation::~Elevation() {
    // The file work may throw, and an exception leaving a destructor would end the program.
    try {
        removeUncommittedFiles();
    } catch (...) {
    }
}

void Elevation::removeUncommittedFiles() {
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The swap empties the list under the lock, so each name is handled by one caller and the
        // slow file work below runs without the mutex.
        files.swap(uncommittedFiles_);
    }
    for (const std::string& file : files) {
        FileInfo info;
        // A file that is already gone is no error; only a failed removal of an existing one is
        // reported.
        if (!filesystem::fileInfo(file, info)) continue;
        if (!filesystem::removeFile(file)) std::cerr << "Error: can't remove " << file << std::endl;
    }
}

// Callers let go of mutex() before this, so listeners that read the palette or patches back do not
// meet a lock held by their own thread. The owning frame is marked too, because its saved state
// now differs.
void Elevation::markModifiedAndNotify(int flags) {
    setModified(true, 0);
    if (const auto owner = frame()) owner->setModifiedSilently(true);
    notifyChanged(flags);
}

// ---- Lifecycle.

void Elevation::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Another thread may have finished loading while this one waited for the pooled mutex, so the
    // flag is tested again under it.
    if (isLoaded()) return;
    // read() rebuilds the tile list from the stored document, so replacement files that were never
    // saved would have no tile left that names them.
    removeUncommittedFiles();
    SuspendedNotifications suspended(*this);
    read();
    // Set only after read() returns: if it throws, the asset stays unloaded and a later call reads
    // again.
    setLoaded(true);
    setModified(false, 0);
}

void Elevation::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "elevation", "Can't create elevation folder",
                                    [&](const std::string& target) { write(target); });
}

std::shared_ptr<Asset> Elevation::copy(const std::shared_ptr<Frame>& target, key_t key,
                                       const ProgressCallback& progress) {
    if (!target) throw null_frame();
    // The copy is made from the fields in memory, so a model still on disk has to be read first.
    if (!isLoaded()) load(quietProgress());
    std::shared_ptr<Elevation> copied;
    asset_container::copyIntoNewFolder(*target, "elevation", [&](const std::string& container) {
        if (!container.empty()) copied = copyTo(container, progress);
        // An empty container path and a tile that could not be copied both leave the pointer null,
        // and both end here, before the target frame is touched.
        if (!copied) throw null_elevation();
    });
    if (key == kNoKey)
        target->setAsset(object_type::Elevation, copied);
    else
        target->setAssetByKey(object_type::Elevation, key, copied);
    progress.progress(100);
    return copied;
}

std::set<std::string> Elevation::files() const {
    std::set<std::string> out;
    if (!path().empty()) out.insert(path());
    for (const Tile& tile : tiles_)
        if (!tile.file.empty()) out.insert(tile.file);
    return out;
}

std::uint64_t Elevation::dataSize() const {
    std::uint64_t total = 1;
    for (const Tile& tile : tiles_) {
        FileInfo info;
        if (!tile.file.empty() && filesystem::fileInfo(tile.file, info)) total += info.size;
    }
    return total;
}

// ---- Raster geometry.

std::int64_t Elevation::width(std::int64_t level) const {
    return levelSize(width_, level);
}

std::int64_t Elevation::height(std::int64_t level) const {
    return levelSize(height_, level);
}

// Far corner of the pixel grid at the level, which can lie beyond the real extent because the
// level size is rounded up. With width_ 5, extent 0 to 10 and level 1, the level has 3 pixels of 2
// level-0 pixels each, so the corner is at 3 * 2 * 10 / 5 = 12.
vector2<double> Elevation::farCorner(std::int64_t level) const {
    if (level <= 0 || width_ <= 0 || height_ <= 0) return {right_, bottom_};
    const double s = scaleOf(level);
    return {left_ + double(width(level)) * s * (right_ - left_) / double(width_),
            top_ + double(height(level)) * s * (bottom_ - top_) / double(height_)};
}

// Divides the padded extent from farCorner by the level's pixel count, so the step doubles exactly
// with each level. In the example of farCorner, 12 / 3 = 4 units per pixel against 10 / 5 = 2 at
// level 0. The unit scale is taken at the centre of the extent and stands for the whole raster.
vector2<double> Elevation::resolutionAt(std::int64_t level) const {
    const vector2<double> corner = farCorner(level);
    const vector2<double> centre{(left_ + corner.x) / 2.0, (top_ + corner.y) / 2.0};
    // A model without a coordinate system is in local units: one unit per unit.
    const OrthoProjection own = projection();
    const vector2<double> unit = own.isValid() ? own.unitScale2(centre) : vector2<double>{1.0, 1.0};
    const double w = double(width(level)), h = double(height(level));
    // The absolute value is needed because top_ may be larger than bottom_. An empty raster gives
    // 0 instead of a division by zero.
    return {w > 0 ? unit.x * std::fabs(left_ - corner.x) / w : 0.0, h > 0 ? unit.y * std::fabs(top_ - corner.y) / h : 0.0};
}

double Elevation::resolution() const {
    const vector2<double> r = resolutionAt(0);
    return (r.x + r.y) / 2.0;
}

// Linear between the extent's corners, so a downward or upward y axis works through the sign of
// bottom_ - top_. Needs non-zero dimensions; worldToPixel needs an extent with non-zero width and
// height.
vector2<double> Elevation::pixelToWorld(const vector2<double>& pixel) const {
    return {left_ + pixel.x * (right_ - left_) / double(width_), top_ + pixel.y * (bottom_ - top_) / double(height_)};
}

vector2<double> Elevation::worldToPixel(const vector2<double>& world) const {
    return {(world.x - left_) * double(width_) / (right_ - left_), (world.y - top_) * double(height_) / (bottom_ - top_)};
}

OrthoProjection Elevation::projection() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projection_;
}

void Elevation::setProjection(const OrthoProjection& projection) {
    if (!projection.isValid()) return;
    std::lock_guard<std::mutex> lock(mutex());
    projection_ = projection;
}

CoordinateSystem Elevation::crs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projection_.crs;
}

void Elevation::setExtent(const vector2<double>& topLeft, const vector2<double>& bottomRight) {
    left_ = topLeft.x;
    top_ = topLeft.y;
    right_ = bottomRight.x;
    bottom_ = bottomRight.y;
}

void Elevation::setDimensions(std::int64_t width, std::int64_t height) {
    width_ = width;
    height_ = height;
}

void Elevation::setTileSize(std::int64_t width, std::int64_t height) {
    tileWidth_ = width;
    tileHeight_ = height;
}

void Elevation::setValueRange(double minValue, double maxValue) {
    minValue_ = static_cast<float>(minValue);
    maxValue_ = static_cast<float>(maxValue);
}

Palette Elevation::palette() const {
    std::lock_guard<std::mutex> lock(mutex());
    return palette_;
}

void Elevation::setPalette(const Palette& palette) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Setting an equal palette must not mark the project modified or make views redraw.
        if (palette_ == palette) return;
        palette_ = palette;
    }
    markModifiedAndNotify(StyleChanged);
}

// A range whose first value exceeds its second means that none is set; that is the initial state,
// and write() leaves it out.
void Elevation::setLegendRange(const std::pair<double, double>& range) {
    if (range == legendRange_) return;
    legendRange_ = range;
    markModifiedAndNotify(StyleChanged);
}

// Points a tile at a new file while storedFile keeps the place the saved project names, so write()
// can move the data there. Until a save commits, the new file counts as uncommitted and is deleted
// on reload or destruction. An index out of range changes nothing.
void Elevation::replaceTileFile(std::size_t index, const std::string& file) {
    if (index >= tiles_.size()) return;
    {
        std::lock_guard<std::mutex> lock(mutex());
        uncommittedFiles_.push_back(file);
    }
    tiles_[index].file = file;
    setModified(true, 0);
}

namespace {

// A tile's rectangle in level-0 pixels, whatever group the tile belongs to.
struct TileSpan {
    std::int64_t sx, sy, sw, sh;
};

// One tile pixel of a group covers 2^group level-0 pixels, so the tile steps grow by the same
// factor. The size is cut at the raster's edge: with width 10000 and tiles of 4096, tile x = 2
// starts at 8192 and is 10000 - 8192 = 1808 wide.
TileSpan spanOf(const Elevation::Tile& tile, std::int64_t group, std::int64_t tileWidth, std::int64_t tileHeight,
                std::int64_t width, std::int64_t height) {
    const std::int64_t gw = tileWidth << group, gh = tileHeight << group;
    TileSpan span;
    span.sx = tile.x * gw;
    span.sy = tile.y * gh;
    span.sw = std::min(gw, width - span.sx);
    span.sh = std::min(gh, height - span.sy);
    return span;
}

// First level of the group whose files hold the level. With 5 levels per tile, level 7 gives (7 /
// 5) * 5 = 5, and the remaining 2 is the directory inside the TIFF. A count of zero puts
// everything in group 0.
std::int64_t groupOf(std::int64_t level, std::int64_t tileLevelCount) {
    return tileLevelCount > 0 ? (level / tileLevelCount) * tileLevelCount : 0;
}

// Scales the window to level-0 pixels and compares half-open ranges, so a window that merely
// touches a tile's edge does not overlap it.
bool overlaps(const TileSpan& span, std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    const std::int64_t s = std::int64_t(1) << std::min<std::int64_t>(level, 62);
    return x * s < span.sx + span.sw && y * s < span.sy + span.sh && span.sx < (x + w) * s && span.sy < (y + h) * s;
}

ImageInfo tileInfo(std::istream& stream, const std::string& file, std::int64_t directory) {
    ImageInfo info;
    if (!readImageInfo(stream, ImageFormatTIFF, static_cast<std::uint64_t>(directory), info))
        throw std::runtime_error("Can't read elevation tile: " + file);
    return info;
}

}  // namespace

// Looks only at the tiles of group 0 and opens no file, so it tells where tiles are laid out, not
// whether their pixels hold heights.
bool Elevation::hasTileData(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const {
    for (const Tile& tile : tiles_) {
        if (tile.level != 0) continue;
        if (overlaps(spanOf(tile, 0, tileWidth_, tileHeight_, width_, height_), level, x, y, w, h)) return true;
    }
    return false;
}

// The tags describe whole tiles at the group's first level, so the result can be wider than the
// values inside the window. The range starts inverted and stays so, first above second, when no
// tile overlaps or none carries the tags; callers must test for that.
std::pair<float, float> Elevation::valueRange(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w,
                                              std::int64_t h) const {
    std::pair<float, float> range{3.4028235e38f, -3.4028235e38f};
    const std::int64_t group = groupOf(level, tileLevelCount_);
    for (const Tile& tile : tiles_) {
        if (tile.level != group) continue;
        if (!overlaps(spanOf(tile, group, tileWidth_, tileHeight_, width_, height_), level, x, y, w, h)) continue;
        std::ifstream stream(tile.file, std::ios::binary);
        if (!stream) throw file_io_error("Can't open file: " + tile.file);
        const ImageInfo info = tileInfo(stream, tile.file, 0);
        const auto low = info.tags.find(ImageTag::SMinSampleValue);
        const auto high = info.tags.find(ImageTag::SMaxSampleValue);
        if (low != info.tags.end()) range.first = std::min(range.first, static_cast<float>(low->second.toDouble()));
        if (high != info.tags.end()) range.second = std::max(range.second, static_cast<float>(high->second.toDouble()));
    }
    return range;
}

void Elevation::readRegion(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                           any_image& image, const std::optional<KeySet>& patchSelection) const {
    if (w < 0 || h < 0) throw std::runtime_error("Out of bounds image region");
    image.create(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 1, DT_FLOAT32);
    for (std::uint64_t row = 0; row < image.height; ++row) {
        float* out = static_cast<float*>(image.rowAddress(row));
        // Filling first means that areas without a tile keep nodata and that the loop below only
        // has to copy what exists.
        std::fill(out, out + image.width, nodataValue_);
    }
    const std::int64_t group = groupOf(level, tileLevelCount_);
    const std::int64_t directory = level - group;
    for (const Tile& tile : tiles_) {
        if (tile.level != group) continue;
        const TileSpan span = spanOf(tile, group, tileWidth_, tileHeight_, width_, height_);
        if (!overlaps(span, level, x, y, w, h)) continue;
        // The tile's origin and size in pixels of the requested level; the size is rounded up just
        // as the raster's own size is.
        const std::int64_t ox = span.sx >> level, oy = span.sy >> level;
        const std::int64_t tw = levelSize(span.sw, level), th = levelSize(span.sh, level);
        // The part of the tile to read, in the tile's own pixels. At level 1 a tile starting at
        // 2048 and a window of x = 2000, w = 100 give cx0 = 0 and cx1 = -48 + 100 = 52.
        const std::int64_t cx0 = std::max<std::int64_t>(0, x - ox), cx1 = std::min(tw, x - ox + w);
        const std::int64_t cy0 = std::max<std::int64_t>(0, y - oy), cy1 = std::min(th, y - oy + h);
        if (cx1 <= cx0 || cy1 <= cy0) continue;
        // Where that part lands in the output: 2048 + 0 - 2000 = 48 in the same example, so pixels
        // 48 to 99 of the row are written.
        const std::int64_t tx = ox + cx0 - x, ty = oy + cy0 - y;
        if (tx < 0 || ty < 0 || tx + (cx1 - cx0) > w || ty + (cy1 - cy0) > h)
            throw std::runtime_error("Out of bounds image region");
        std::ifstream stream(tile.file, std::ios::binary);
        if (!stream) throw file_io_error("Can't open file: " + tile.file);
        const ImageInfo info = tileInfo(stream, tile.file, directory);
        // A tile of another kind or size than the model's layout says is damaged, not data to stretch.
        if (info.channels != 1) throw std::runtime_error("Unexpected channel count");
        if (info.type != DT_FLOAT32) throw std::runtime_error("Invalid data type");
        if (std::int64_t(info.width) != tw || std::int64_t(info.height) != th)
            throw std::runtime_error("Invalid elevation tile size: " + tile.file);
        // Reading the header may have left the stream at its end or in a failed state; the decoder
        // has to start from the first byte again.
        stream.clear();
        stream.seekg(0);
        ImageRegion region;
        region.x0 = std::uint64_t(cx0);
        region.x1 = std::uint64_t(cx1);
        region.y0 = std::uint64_t(cy0);
        region.y1 = std::uint64_t(cy1);
        ImageTagMap metadata;
        const any_image part = readImage(stream, ImageFormatTIFF, region, ChannelLayout(), DT_FLOAT32,
                                         static_cast<std::uint64_t>(directory), metadata);
        if (std::int64_t(part.width) != cx1 - cx0 || std::int64_t(part.height) != cy1 - cy0 || part.channels != 1)
            throw std::runtime_error("Can't read elevation tile: " + tile.file);
        for (std::int64_t row = 0; row < cy1 - cy0; ++row) {
            const float* in = static_cast<const float*>(part.rowAddress(std::uint64_t(row)));
            float* out = static_cast<float*>(image.rowAddress(std::uint64_t(ty + row))) + tx;
            std::copy(in, in + (cx1 - cx0), out);
        }
    }
    KeySet keys;
    // An absent selection means every patch, whereas a selection that is present but empty returns
    // the bare tile data.
    if (patchSelection)
        keys = *patchSelection;
    else
        for (const auto& [key, patch] : patches()) keys.insert(key);
    if (!keys.empty()) applyPatches(level, x, y, w, h, image, keys);
}

// Renames the keys in a copy, so the asset's own metadata stays as it is.
MetaData Elevation::migratedMeta() const {
    MetaData result = meta();
    result.renameKey("elevation/source_data", "BuildDem/source_data");
    result.renameKey("elevation/interpolation", "BuildDem/interpolation");
    result.renameKey("elevation/duration", "BuildDem/duration");
    return result;
}

// ---- Patches.

Elevation::PatchMap Elevation::patches() const {
    // The map is copied under the lock and can be walked without it, but the patch objects in it
    // are shared with the model.
    std::lock_guard<std::mutex> lock(mutex());
    return patches_;
}

Elevation::PatchPtr Elevation::patch(std::int32_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = patches_.find(key);
    return it == patches_.end() ? nullptr : it->second;
}

bool Elevation::hasPatch(std::int32_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return patches_.count(key) != 0;
}

// A null value still occupies the key: hasPatch then says true while patch returns null, and both
// applying and writing pass over the entry.
void Elevation::setPatch(std::int32_t key, const PatchPtr& value) {
    if (value) value->setChanged(true);
    {
        std::lock_guard<std::mutex> lock(mutex());
        patches_[key] = value;
    }
    markModifiedAndNotify(PatchSet);
}

void Elevation::removePatch(std::int32_t key) {
    removePatches(KeySet{key});
}

void Elevation::removePatches(const KeySet& keys) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : keys) patches_.erase(key);
    }
    // Sent even when none of the keys had a patch, unlike clearPatches, which stays silent on an
    // empty map.
    markModifiedAndNotify(PatchesRemoved);
}

void Elevation::clearPatches() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (patches_.empty()) return;
        patches_.clear();
    }
    markModifiedAndNotify(PatchesRemoved);
}

// Compares in level-0 pixels and goes through the frame's shapes, so a patch whose shape is gone
// does not count. Each patch is tested with its present region joined with lastBounds(), so a
// window that meets either one is reported.
bool Elevation::patchesIntersect(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w,
                                 std::int64_t h) const {
    const auto owner = frame();
    if (!owner) return false;
    const auto shapes = owner->shapes();
    if (!shapes) return false;
    const double s = scaleOf(level);
    const bbox2<double> window(double(x) * s, double(y) * s, double(x + w) * s, double(y + h) * s);
    for (const auto& shape : shapes->shapes()) {
        const PatchPtr found = patch(shape->key());
        if (!found) continue;
        bbox2<double> b = found->region(shape.get(), this).bounds;
        if (!b.isEmpty()) {
            const double big = 1.7976931348623157e308;
            // Infinite bounds become the largest finite doubles before the boxes are joined and
            // compared.
            b = bbox2<double>(std::clamp(b.x0, -big, big), std::clamp(b.y0, -big, big), std::clamp(b.x1, -big, big),
                              std::clamp(b.y1, -big, big));
        }
        const bbox2<double> last = found->lastBounds();
        if (!last.isEmpty())
            b = b.isEmpty() ? last
                            : bbox2<double>(std::min(b.x0, last.x0), std::min(b.y0, last.y0), std::max(b.x1, last.x1),
                                            std::max(b.y1, last.y1));
        if (b.isEmpty()) continue;
        if (!(b.x1 < window.x0 || b.x0 > window.x1 || b.y1 < window.y0 || b.y0 > window.y1)) return true;
    }
    return false;
}

// Patches run in the order of the frame's shapes on the same image, so where two overlap the later
// one works on the result of the earlier. Without a frame or shapes the image stays as it was.
void Elevation::applyPatches(std::int64_t level, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                             any_image& image, const KeySet& keys) const {
    const auto owner = frame();
    if (!owner) return;
    const auto shapes = owner->shapes();
    if (!shapes) return;
    const double s = scaleOf(level);
    for (const auto& shape : shapes->shapes()) {
        if (!keys.count(shape->key())) continue;
        const PatchPtr found = patch(shape->key());
        if (!found) continue;
        const Patch::Region region = found->region(shape.get(), this);
        if (region.bounds.isEmpty()) continue;
        // Level-0 bounds are turned into level pixels and cut to the window. At level 2 the scale
        // is 4, so bounds 10 to 21 give trunc(2.5) = 2 and trunc(5.25) + 1 = 6, which visits
        // pixels 2 to 5.
        const std::int64_t x0 = std::max(x, static_cast<std::int64_t>(std::trunc(region.bounds.x0 / s)));
        const std::int64_t y0 = std::max(y, static_cast<std::int64_t>(std::trunc(region.bounds.y0 / s)));
        // The pixel holding the far bound is visited too: its centre may lie inside the region.
        const std::int64_t x1 = std::min(x + w, static_cast<std::int64_t>(std::trunc(region.bounds.x1 / s)) + 1);
        const std::int64_t y1 = std::min(y + h, static_cast<std::int64_t>(std::trunc(region.bounds.y1 / s)) + 1);
        found->apply(region, x0, y0, x1, y1, x, y, level, image);
    }
}

std::shared_ptr<RasterReader> Elevation::reader(bool flag) {
    const std::shared_ptr<Elevation> self = sharedAs<Elevation>();
    const std::shared_ptr<RasterReaderEngine> engine = rasterReaderEngine();
    return transformedReader(*engine, engine->openElevation(self, flag), nullptr);
}
