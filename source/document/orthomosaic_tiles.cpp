// Reading regions of an orthomosaic's pyramid from its tile files: every tile that overlaps the region is
// opened, and only its overlapping part is decoded, straight into its place in the result.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/exceptions.h"
#include "document/orthomosaic.h"

#include "image/image_helpers.h"
#include "document/raster_readers.h"
#include "image/label_boundaries.h"
#include "image/formats/image_reader_tiff.h"

namespace {

// Sums that would wrap are pinned at the largest 64-bit value, so a region with a huge width
// reaches to the far end instead of ending before its own start.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adding the remainder test to the quotient, rather than b - 1 to a first, keeps large values of a
// from overflowing. b must not be zero.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The level-0 extent of a tile of a group whose tiles are tw x th level-0 pixels; false when the tile lies
// outside the raster (or its indices overflow).
bool tileExtent(const Orthomosaic::Tile& tile, std::uint64_t tw, std::uint64_t th, std::uint64_t width,
                std::uint64_t height, std::uint64_t& b, std::uint64_t& d, std::uint64_t& w, std::uint64_t& h) {
    // The index checks also bound the arithmetic below: an accepted tile starts inside the raster,
    // so neither the products nor the subtractions can wrap. An empty raster has zero tiles per
    // side and rejects every index.
    if (tw == 0 || th == 0 || tile.x >= ceilDiv(width, tw) || tile.y >= ceilDiv(height, th)) return false;
    b = tile.x * tw;
    d = tile.y * th;
    // Tiles in the last column and row are cut at the raster edge. With width 1000 and tw 256,
    // index 3 starts at 768 and is 232 wide; index 4 is refused above.
    w = std::min(tw, width - b);
    h = std::min(th, height - d);
    return true;
}

// One open tile file.
class TileFile {
public:
    // Both a file that can't be opened and one that the TIFF reader refuses throw here, so a
    // constructed object has a working reader.
    explicit TileFile(const std::string& path) : path_(path), stream_(path, std::ios::binary) {
        if (!stream_) throw file_io_error("Can't open file: " + path);
        if (!reader_.open(stream_, ImageTagMap())) throw file_io_error("Can't read file: " + path);
    }
    // Reads (c0, r0) of directory `dir` into the view after checking that the directory holds pixels of the
    // view's kind and covers the part.
    void read(std::uint64_t dir, std::uint64_t c0, std::uint64_t r0, any_image& view) {
        if (!reader_.selectFrame(dir)) throw file_io_error("Can't read tile directory " + std::to_string(dir) + ": " + path_);
        // The info is examined after the frame is selected, because type, channels and size are
        // those of the directory being read.
        const ImageInfo& info = reader_.info;
        if (info.type != view.type || info.channels != view.channels || c0 + view.width > info.width ||
            r0 + view.height > info.height)
            throw file_io_error("Can't read tile: " + path_);
        // An empty region lying inside a tile passes the overlap tests of the callers and arrives
        // here with no columns or rows. The directory is still checked, but nothing is decoded.
        if (view.width == 0 || view.height == 0) return;
        // The channels are taken as they are stored, whatever roles the file declares.
        reader_.setRoles(view.layout());
        if (!reader_.read(c0, r0, view, ProgressFunction())) throw file_io_error("Can't read tile: " + path_);
    }

private:
    std::string path_;
    std::ifstream stream_;
    // Declared after the stream it was opened on, so it is destroyed first.
    ImageReaderTIFF reader_;
};

// Clears row by row through rowAddress, writing only the pixel bytes of each row.
void zero(any_image& image) {
    for (std::uint64_t y = 0; y < image.height; ++y)
        std::memset(image.rowAddress(y), 0, image.width * image.channels * image.elem_size);
}

}  // namespace

std::uint64_t Orthomosaic::tileDirectory(std::uint64_t level) const {
    // A group size of 0 or a level past the pyramid would name a directory that no tile file has.
    if (tileLevelCount == 0) throw std::runtime_error("Invalid tile level count: 0");
    if (level >= levelCount || level >= 63)
        throw std::runtime_error("Invalid orthomosaic level: " + std::to_string(level));
    // Levels are stored in groups of tileLevelCount, and a tile file holds one group, coarsest
    // level first. The last group may be shorter, hence the limit by levelCount.
    const std::uint64_t group = tileLevelCount * (level / tileLevelCount);
    const std::uint64_t last = std::min(saturatingAdd(group, tileLevelCount), levelCount) - 1;
    // Each level takes two directories, image then mask. With tileLevelCount 4 and levelCount 6,
    // level 1 is in group 0 with last 3 and gets directory 4; level 5 is in group 4 with last 5
    // and gets 0.
    return 2 * (last - level);
}

// Shared by the three public readers; either output may be null and is then skipped. Pixels that
// no tile covers stay zero. An unreadable overlapping tile throws, leaving the outputs partly
// filled.
void Orthomosaic::readParts(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                            any_image* image, any_image* mask) const {
    const std::uint64_t dir = tileDirectory(level);
    if (image) {
        const ChannelLayout layout = tileBands();
        image->create(w, h, layout.count, static_cast<DataType>(dataType));
        if (image->channels != layout.count) throw std::runtime_error("Unexpected channel count");
        // The cast turns a negative role into a huge number, so one comparison maps both unset
        // roles and roles beyond the channel count to -1.
        for (int r = 0; r < kChannelRoleCount; ++r)
            image->roles[r] = static_cast<std::uint64_t>(layout.roles[r]) < layout.count ? layout.roles[r] : -1;
        zero(*image);
    }
    if (mask) {
        mask->create(w, h, 1, DT_UINT8);
        for (auto& role : mask->roles) role = -1;
        zero(*mask);
    }
    const std::uint64_t group = tileLevelCount * (level / tileLevelCount);
    // Makes sure that the shifts below lose no bits. A tile size too large for its group ends the
    // read with the outputs still zero.
    if (group >= 63 || tileWidth > (std::uint64_t(1) << (63 - group)) || tileHeight > (std::uint64_t(1) << (63 - group)))
        return;
    const std::uint64_t tw = tileWidth << group, th = tileHeight << group;
    const std::uint64_t s = std::uint64_t(1) << level;
    for (const Tile& tile : tiles_) {
        if (tile.level != group) continue;
        std::uint64_t b, d, ew, eh;
        if (!tileExtent(tile, tw, th, width_, height_, b, d, ew, eh)) continue;
        // The tile in pixels of the level.
        const std::uint64_t tx = b / s, ty = d / s, tcols = ceilDiv(ew, s), trows = ceilDiv(eh, s);
        // Half-open ranges must overlap on both axes, so tiles that merely touch the region are
        // skipped. This also keeps the subtractions below from wrapping.
        if (!(x < tx + tcols && y < ty + trows && tx < saturatingAdd(x, w) && ty < saturatingAdd(y, h))) continue;
        // c0 and r0 are offsets within the tile. At level 1 of group 0, a tile at b 768 with ew
        // 233 has tx 384 and tcols 117; for x 400 and w 200, c0 is 16, cols is 101 and the view
        // starts at column 0 of the result.
        const std::uint64_t c0 = x > tx ? x - tx : 0, r0 = y > ty ? y - ty : 0;
        const std::uint64_t cols = std::min(tcols, saturatingAdd(x, w) - tx) - c0;
        const std::uint64_t rows = std::min(trows, saturatingAdd(y, h) - ty) - r0;
        TileFile file(tile.path);
        if (image) {
            any_image view = imageRegion(*image, tx + c0 - x, ty + r0 - y, cols, rows);
            file.read(dir, c0, r0, view);
        }
        if (mask) {
            any_image view = imageRegion(*mask, tx + c0 - x, ty + r0 - y, cols, rows);
            file.read(dir + 1, c0, r0, view);
        }
    }
}

void Orthomosaic::readImage(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                            any_image& image) const {
    readParts(level, x, y, w, h, &image, nullptr);
}

void Orthomosaic::readMask(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                           any_image& mask) const {
    readParts(level, x, y, w, h, nullptr, &mask);
}

// Fills both outputs in one pass, so each overlapping tile file is opened once.
void Orthomosaic::readTile(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                           any_image& image, any_image& mask) const {
    readParts(level, x, y, w, h, &image, &mask);
}

// Keys come from the separate file named by a tile's mask path, at full resolution only. Pixels
// without a key file hold 0xFFFFFFFF, and the 32-bit single-channel result makes TileFile::read
// refuse files of another kind.
void Orthomosaic::readCameraKeys(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                                 any_image& keys) const {
    keys.create(w, h, 1, DT_UINT32);
    for (auto& role : keys.roles) role = -1;
    for (std::uint64_t row = 0; row < keys.height; ++row) {
        auto* samples = static_cast<std::uint32_t*>(keys.rowAddress(row));
        std::fill(samples, samples + keys.width, 0xFFFFFFFFu);
    }
    for (const Tile& tile : tiles_) {
        if (tile.level != 0 || tile.mask.empty()) continue;
        std::uint64_t b, d, ew, eh;
        if (!tileExtent(tile, tileWidth, tileHeight, width_, height_, b, d, ew, eh)) continue;
        if (!(x < b + ew && y < d + eh && b < saturatingAdd(x, w) && d < saturatingAdd(y, h))) continue;
        const std::uint64_t c0 = x > b ? x - b : 0, r0 = y > d ? y - d : 0;
        const std::uint64_t cols = std::min(ew, saturatingAdd(x, w) - b) - c0;
        const std::uint64_t rows = std::min(eh, saturatingAdd(y, h) - d) - r0;
        // Directory 0 is read directly, since the level arithmetic of tileDirectory applies to the
        // image files and not to these.
        TileFile file(tile.mask);
        any_image view = imageRegion(keys, b + c0 - x, d + r0 - y, cols, rows);
        file.read(0, c0, r0, view);
    }
}

std::uint32_t Orthomosaic::cameraKeyAt(const vector2<double>& point) const {
    // Rules out an empty raster and a zero extent, which would divide by zero in the mapping
    // below.
    if (width_ == 0 || height_ == 0 || !(right != left) || !(bottom != top)) return 0xFFFFFFFFu;
    const double col = (point.x - left) * static_cast<double>(width_) / (right - left);
    // Written as a negated comparison so that NaN is rejected too. The range must be checked
    // before the cast to an integer, which is undefined for values that don't fit.
    if (!(col >= 0) || col >= static_cast<double>(width_)) return 0xFFFFFFFFu;
    // Works for either direction of the vertical axis, because both differences change sign
    // together: with top 50, bottom 0 and height 500, y 40 gives -10 * 500 / -50, which is row
    // 100.
    const double row = (point.y - top) * static_cast<double>(height_) / (bottom - top);
    if (!(row >= 0) || row >= static_cast<double>(height_)) return 0xFFFFFFFFu;
    any_image keys;
    readCameraKeys(static_cast<std::uint64_t>(col), static_cast<std::uint64_t>(row), 1, 1, keys);
    if (keys.empty()) return 0xFFFFFFFFu;
    return *static_cast<const std::uint32_t*>(keys.data);
}

void Orthomosaic::cameraKeyOutlines(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
                                    bool rasterBorder, std::vector<std::vector<vector2<double>>>& polygons) const {
    polygons.clear();
    if (width_ == 0 || height_ == 0) return;
    any_image keys;
    readCameraKeys(x, y, w, h, keys);
    // The region's position in the raster travels with the keys, while the corner and pixel size
    // passed below describe the whole raster.
    keys.origin_x = static_cast<std::int64_t>(x);
    keys.origin_y = static_cast<std::int64_t>(y);
    unsigned sides = 0;
    // A side is flagged only where the region reaches that edge of the raster, so the edges of an
    // inner region are not reported as raster borders.
    if (rasterBorder) {
        if (x == 0) sides |= SideLeft;
        if (y == 0) sides |= SideTop;
        if (saturatingAdd(x, w) >= width_) sides |= SideRight;
        if (saturatingAdd(y, h) >= height_) sides |= SideBottom;
    }
    // Signed on purpose of the mapping: the vertical size is negative when bottom is less than
    // top, matching cameraKeyAt.
    const vector2<double> pixelSize((right - left) / static_cast<double>(width_),
                                    (bottom - top) / static_cast<double>(height_));
    labelBoundaryPolylines(keys, polygons, sides, {left, top}, pixelSize, 0xFFFFFFFFu);
}

std::shared_ptr<RasterReader> Orthomosaic::reader(bool flag, bool raw) {
    const std::shared_ptr<Orthomosaic> self = sharedAs<Orthomosaic>();
    const std::shared_ptr<RasterReaderEngine> engine = rasterReaderEngine();
    // A raw reader is given no chunk for the transformation; otherwise the chunk of this
    // orthomosaic is passed along.
    return transformedReader(*engine, engine->openOrthomosaic(self, flag, raw), raw ? nullptr : chunk());
}

std::shared_ptr<RasterReader> Orthomosaic::orthophotoReader(OrthophotoSource& source, std::uint32_t cameraKey,
                                                            bool flag) {
    const std::shared_ptr<RasterReaderEngine> engine = rasterReaderEngine();
    return transformedReader(*engine, engine->openOrthophoto(source, cameraKey, flag), chunk());
}

// Answers from the tile list alone, without opening files, so true means that a listed tile
// overlaps the region, not that its pixels are filled. Level-0 tiles decide for every level.
bool Orthomosaic::hasTileData(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                              std::uint64_t h) const {
    if (level >= 63) return false;
    const std::uint64_t s = std::uint64_t(1) << level;
    // Brings level coordinates to level 0, pinning at the maximum instead of wrapping. At level 2,
    // x 100 with w 50 becomes the range from 400 up to but excluding 600.
    const auto scaled = [s](std::uint64_t v) {
        return v > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max() : v * s;
    };
    const std::uint64_t x0 = scaled(x), y0 = scaled(y), x1 = scaled(saturatingAdd(x, w)), y1 = scaled(saturatingAdd(y, h));
    for (const Tile& tile : tiles_) {
        if (tile.level != 0) continue;
        std::uint64_t b, d, ew, eh;
        if (!tileExtent(tile, tileWidth, tileHeight, width_, height_, b, d, ew, eh)) continue;
        if (x0 < b + ew && y0 < d + eh && b < x1 && d < y1) return true;
    }
    return false;
}
