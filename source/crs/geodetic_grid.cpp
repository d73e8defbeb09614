/*
 * Reads offset grids from TIFF files and interpolates in them. GeodeticGrid::load turns pages into
 * levels and finds which bands hold the x, y and z offsets and their factors. sampleOffsets passes
 * those bands to the process-wide cache, whose sample picks a level and blends the four samples
 * around the point. Tiles come from the calling thread's last tile, then from a shared store under
 * a spin lock, then from the file. A grid needs its id from registerGrid before its tiles are
 * sampled, because cached tiles are filed under that id.
 */
#include "crs/geodetic_grid.h"

#include <pthread.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/geo_keys.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"
#include "crs/crsdb.h"
#include "crs/geotiff_crs.h"
#include "crs/wkt1.h"
#include "crs/wkt_node.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

namespace {

// ---------------------------------------------------------------------------------------------------------
// Reading the pages of a grid file, through the image library's TIFF reader

struct GridPage {
    bool float32 = false;
    std::uint64_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, bands = 0;
    bool hasExtent = false;
    // Outer edges of the raster, not sample centres: x0, y0 at the first column and row, x1, y1 at
    // the opposite corner. In a north-up raster y1 is less than y0.
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    std::string noData, gdalMetadata, description;
    bool hasKeys = false;
    GeoKeys keys;
};

std::vector<double> doubles(const ImageTagMap& tags, int code) {
    const auto it = tags.find(code);
    return it == tags.end() ? std::vector<double>() : it->second.toDoubleArray();
}

std::string text(const ImageTagMap& tags, int code) {
    const auto it = tags.find(code);
    return it == tags.end() ? std::string() : it->second.toString();
}

// Keeps the path and the page descriptions but no open stream, so readRegion opens the file again
// for its read.
class GridTiffFile {
public:
    explicit GridTiffFile(const std::string& path) : path_(path) {
        utf8::ifstream stream(path, std::ios::in | std::ios::binary);
        if (!stream) throw file_io_error("Can't open file: " + path, 0, std::system_category());
        if (!readImageInfos(stream, ImageFormatTIFF, infos_)) throw std::runtime_error("Can't read grid file: " + path);
    }

    std::uint64_t pageCount() const { return infos_.size(); }

    GridPage page(std::uint64_t index) const {
        if (index >= infos_.size()) throw std::runtime_error("Can't select TIFF page " + std::to_string(index) + ": " + path_);
        const ImageInfo& info = infos_[index];
        GridPage p;
        p.float32 = info.type == DT_FLOAT32;
        p.width = info.width;
        p.height = info.height;
        p.tileWidth = info.tileWidth;
        p.tileHeight = info.tileHeight;
        p.bands = info.channels;
        p.noData = text(info.tags, ImageTag::GdalNodata);
        p.gdalMetadata = text(info.tags, ImageTag::GdalMetadata);
        p.description = text(info.tags, ImageTag::ImageDescription);
        p.hasKeys = readGeoKeysFromTags(p.keys, info.tags);

        const std::vector<double> scale = doubles(info.tags, ImageTag::ModelPixelScale);
        const std::vector<double> tie = doubles(info.tags, ImageTag::ModelTiepoint);
        const std::vector<double> matrix = doubles(info.tags, ImageTag::ModelTransformation);
        double sx = 0.0, sy = 0.0;
        // The matrix wins over scale and tie point. Elements 3 and 7 are the origin; element 5 is
        // negative in a north-up raster, while sy is kept as a positive step down. Rotation terms
        // are not read.
        if (matrix.size() >= 16) {
            sx = matrix[0];
            sy = -matrix[5];
            p.x0 = matrix[3];
            p.y0 = matrix[7];
            p.hasExtent = true;
        } else if (scale.size() >= 2 && tie.size() >= 6) {
            sx = scale[0];
            sy = scale[1];
            // Carries the tie point back to pixel 0, 0: pixel (2, 4) tied to (11, 48) at a scale
            // of 0.5 gives x0 = 10 and y0 = 50.
            p.x0 = tie[3] - tie[0] * sx;
            p.y0 = tie[4] + tie[1] * sy;
            p.hasExtent = true;
        }
        if (p.hasExtent) {
            // A raster whose samples sit on the tie point (pixel is point) has its outer edges half a pixel out.
            if (p.hasKeys && p.keys.rasterType() == GeoKeys::RasterPixelIsPoint) {
                // With x0 = 10, y0 = 50 and steps of 0.5 the corner moves to 9.75 and 50.25. This
                // has to come before x1 and y1 are derived from it.
                p.x0 -= sx / 2.0;
                p.y0 += sy / 2.0;
            }
            p.x1 = p.x0 + sx * static_cast<double>(p.width);
            p.y1 = p.y0 - sy * static_cast<double>(p.height);
        }
        return p;
    }

    // The rectangle (cut to the page) as stored; the empty image when the reader gives no float samples.
    any_image readRegion(std::uint64_t index, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) const {
        if (index >= infos_.size()) return any_image();
        const ImageInfo& info = infos_[index];
        if (x >= info.width || y >= info.height || w == 0 || h == 0) return any_image();
        ImageRegion region;
        region.x0 = x;
        region.y0 = y;
        region.x1 = std::min(x + w, info.width);
        region.y1 = std::min(y + h, info.height);
        utf8::ifstream stream(path_, std::ios::in | std::ios::binary);
        if (!stream) throw file_io_error("Can't open file: " + path_, 0, std::system_category());
        ImageTagMap metadata;
        any_image image;
        try {
            image = readImage(stream, ImageFormatTIFF, region, ChannelLayout(), DT_UNDEFINED, index, metadata);
        } catch (const std::bad_alloc&) {
            // Running out of memory goes on to the caller; other read errors become an empty
            // image, which sample reports as no value.
            throw;
        } catch (const std::exception&) {
            return any_image();
        }
        // sample reads the pixels through a float pointer, so another sample type must not get
        // past here.
        if (image.empty() || image.type != DT_FLOAT32) return any_image();
        return image;
    }

private:
    std::string path_;
    std::vector<ImageInfo> infos_;
};

// ---------------------------------------------------------------------------------------------------------
// Grid metadata

enum Role { RoleNone = 0, RoleLatitude, RoleLongitude, RoleEasting, RoleNorthing, RoleHeight, RoleGeoid, RoleAccuracy };

Role roleFromText(const std::string& text) {
    if (text == "latitude_offset") return RoleLatitude;
    if (text == "longitude_offset") return RoleLongitude;
    if (text == "easting_offset") return RoleEasting;
    if (text == "northing_offset") return RoleNorthing;
    if (text == "ellipsoidal_height_offset") return RoleHeight;
    if (text == "geoid_undulation") return RoleGeoid;
    // Accuracy bands are recognised, but load has no case for them and takes no offset from them.
    if (text == "latitude_offset_accuracy" || text == "longitude_offset_accuracy") return RoleAccuracy;
    return RoleNone;
}

// 0 for a unit text that has no factor here.
double unitFactorFromText(const std::string& text) {
    // Factors lead to metres for lengths and to degrees for angles; an arc-second is 1/3600
    // degree, so a stored 3.6 becomes 0.001.
    if (text == "metre") return 1.0;
    if (text == "US survey foot") return 0.30480060960121924;
    if (text == "degree") return 1.0;
    if (text == "arc-second") return 0.0002777777777777778;
    return 0.0;
}

struct BandMeaning {
    Role role = RoleNone;
    // 0 means that no usable unit was given; load then keeps the factor it has or falls back to a
    // default.
    double factor = 0.0;
};

struct GridMetadata {
    // Keyed by zero-based sample. The map's order makes load visit low samples first, so of two
    // bands with the same kind of offset the higher one is used.
    std::map<std::int64_t, BandMeaning> bands;
    CoordinateSystem target;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// False when there is no usable metadata naming at least one sample.
bool parseGridMetadata(const GridPage& page, const CoordinateSystem& crs, GridMetadata& out) {
    if (page.gdalMetadata.empty()) return false;
    std::unique_ptr<DocNode> root;
    try {
        root = parseXml(page.gdalMetadata, false);
    } catch (const std::exception&) {
        return false;
    }
    if (!root || root->name() != "GDALMetadata") return false;
    // Items apply in document order, a later one overwriting an earlier one for the same sample. A
    // description with unknown wording still makes an entry, with RoleNone, and so counts as
    // metadata.
    for (const DocNode* item : root->children()) {
        if (item->name() != "Item") continue;
        const std::string name = item->attribute("name");
        const std::string text = trim(item->text());
        if (name == "TYPE") {
            // The grid type names the meaning of the first bands unless descriptions follow.
            if (text == "HORIZONTAL_OFFSET" && page.bands >= 2) {
                // Geographic grids have latitude first, so band 0 feeds the y offset; other grids
                // have easting first, so band 0 feeds x.
                const bool geographic = crs.kind == CrsGeographic || crs.kind == CrsGeographic3D;
                out.bands[0].role = geographic ? RoleLatitude : RoleEasting;
                out.bands[1].role = geographic ? RoleLongitude : RoleNorthing;
            } else if (text == "VERTICAL_OFFSET_GEOGRAPHIC_TO_VERTICAL" && page.bands >= 1) {
                out.bands[0].role = RoleGeoid;
            }
        } else if (name == "target_crs_epsg_code") {
            CoordinateSystem target(std::atoi(text.c_str()));
            if (target.isValid()) out.target = target;
        } else if (name == "target_crs_wkt") {
            CoordinateSystem target;
            // Quotes can still be in escaped form after the XML parse, and WKT needs plain ones.
            if (target.init(replaceAll(text, "&quot;", "\""))) out.target = target;
        } else if (name == "DESCRIPTION" || name == "UNITTYPE") {
            if (!item->hasAttribute("sample")) continue;
            const std::string sampleText = item->attribute("sample");
            char* end = nullptr;
            const long long sample = std::strtoll(sampleText.c_str(), &end, 10);
            // Skips text without a leading number, a negative number and one past the page's
            // bands, so the map holds only samples the page has.
            if (end == sampleText.c_str() || sample < 0 || static_cast<std::uint64_t>(sample) >= page.bands) continue;
            if (name == "DESCRIPTION") {
                out.bands[sample].role = roleFromText(text);
            } else {
                const double factor = unitFactorFromText(text);
                if (factor != 0.0) out.bands[sample].factor = factor;
            }
        }
    }
    return !out.bands.empty();
}

// The vertical system of a VERT_DATUM text: the first built-in geographic or vertical system on that datum,
// else a new vertical system in metres named after the datum.
bool verticalSystemFromDatumText(const std::string& text, CoordinateSystem& out) {
    if (text.compare(0, 11, "VERT_DATUM[") != 0) return false;
    const WktNode tree = parseWkt(text);
    Datum datum;
    if (tree.isEmpty() || !readWkt1Datum(tree, datum)) return false;
    datum.identify();
    // Both geographic and vertical systems qualify, and the first in table order wins.
    if (datum.row >= 0) {
        for (int row = 0; row < crsdb::crsRowCount; ++row) {
            const crsdb::CrsRow& r = crsdb::crsRows[row];
            if ((r.kind == crsdb::TableGeographic2D || r.kind == crsdb::TableVertical) && r.datum == datum.row) {
                out = CoordinateSystem(crsdb::crsDefinition(row));
                return true;
            }
        }
    }
    CrsDefinition vertical;
    vertical.kind = CrsVertical;
    vertical.name = datum.name == "MOLA areoid" ? "MOLA areoid height" : datum.name;
    vertical.datum = datum;
    vertical.datum.type = DatumVertical;
    crsdb::unitByCode(9001, vertical.unit);
    out = CoordinateSystem(vertical);
    return true;
}

// load runs this on the grid's system and on the target once both are settled, so that 4258 takes
// the place of 9067 in either.
void replaceRetiredCode(CoordinateSystem& system) {
    if (system.code == 9067) system = CoordinateSystem(4258);
}

// ---------------------------------------------------------------------------------------------------------
// The spin lock and the thread's last tile

struct LastTile {
    bool valid = false;
    std::int32_t grid = -1, level = 0, column = 0, row = 0;
    any_image tile;
};

LastTile& lastTile() {
    // One slot per thread needs no lock. purgeGrid does not reach it, so the tile of a removed
    // grid can stay here; registerGrid counts ids up, so a newer grid does not match it.
    thread_local LastTile slot;
    return slot;
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// GeodeticGrid

GeodeticGrid::~GeodeticGrid() {
    // An id of -1 means the grid was not registered and has no tiles of its own to remove.
    if (id != -1) GeodeticGridCache::instance().purgeGrid(*this);
}

bool GeodeticGrid::load(const std::string& file) {
    const GridTiffFile tiff(file);
    GridPage first = tiff.page(0);
    // Tested before the members change, so this refusal leaves the grid as it was. The later ones
    // leave it partly filled, and it must not be sampled then.
    if (!first.float32) return false;
    path = file;
    crs = first.hasKeys ? coordinateSystemFromGeoKeys(first.keys) : CoordinateSystem();
    xBand = yBand = zBand = -1;
    xFactor = yFactor = zFactor = 0.0;
    levels.clear();
    const std::uint64_t pages = tiff.pageCount();
    // Page number and level number must stay equal, because readTile selects the page by level. A
    // pass therefore adds one level or ends the load.
    for (std::uint64_t index = 0; index < pages; ++index) {
        const GridPage page = index == 0 ? first : tiff.page(index);
        GeodeticGridLevel level;
        level.columns = page.width;
        level.rows = page.height;
        level.tileColumns = page.tileWidth == 0 ? page.width : page.tileWidth;
        level.tileRows = page.tileHeight == 0 ? page.height : page.tileHeight;
        level.x0 = page.x0;
        level.y0 = page.y0;
        level.x1 = page.x1;
        level.y1 = page.y1;
        // A no-data text of "nan" gives NaN here, which equals nothing, so sample tests for it
        // separately.
        level.value = page.noData.empty() ? FLT_MAX : std::strtof(page.noData.c_str(), nullptr);
        level.bands = page.bands;

        CoordinateSystem verticalTarget;
        const bool verticalDatum =
            index == 0 && (verticalSystemFromDatumText(page.description, verticalTarget) ||
                           (page.hasKeys &&
                            verticalSystemFromDatumText(page.keys.get(GeoKeys::GTCitation).toString(), verticalTarget)));
        if (verticalDatum) {
            if (page.bands == 1) {
                zBand = 0;
            } else if (page.bands == 3) {
                xBand = 0;
                yBand = 1;
                zBand = 2;
            } else {
                return false;
            }
            xFactor = yFactor = zFactor = 1.0;
            targetCrs = verticalTarget;
            levels.push_back(level);
            break;
        }
        GridMetadata metadata;
        if (!parseGridMetadata(page, crs, metadata)) return false;
        // Band numbers and factors belong to the grid, not to a level, so a later page that names
        // an offset replaces the choice of the earlier pages.
        for (const auto& [sample, meaning] : metadata.bands) {
            std::int64_t* band = nullptr;
            double* factor = nullptr;
            switch (meaning.role) {
                case RoleLongitude:
                case RoleEasting:
                    band = &xBand;
                    factor = &xFactor;
                    break;
                case RoleLatitude:
                case RoleNorthing:
                    band = &yBand;
                    factor = &yFactor;
                    break;
                case RoleHeight:
                case RoleGeoid:
                    band = &zBand;
                    factor = &zFactor;
                    break;
                default:
                    break;
            }
            if (!band) continue;
            *band = sample;
            if (meaning.factor != 0.0) *factor = meaning.factor;
        }
        if (metadata.target.isValid()) targetCrs = metadata.target;
        levels.push_back(level);
    }
    const bool geographic = crs.isGeographic() || crs.kind == CrsGeographic3D;
    // Still 0 when no unit was given: horizontal offsets of a geographic grid are then taken as
    // arc-seconds, others as metres.
    if (xFactor == 0.0) xFactor = geographic ? 0.0002777777777777778 : 1.0;
    if (yFactor == 0.0) yFactor = geographic ? 0.0002777777777777778 : 1.0;
    if (zFactor == 0.0) zFactor = 1.0;
    replaceRetiredCode(crs);
    replaceRetiredCode(targetCrs);
    return true;
}

// Makes a grid that needs no file, shifting z by the value and leaving x and y alone. The level is
// given no size here; sample answers for a level of 0 columns and 0 rows without reading tiles,
// whatever the point.
bool GeodeticGrid::initConstant(const CoordinateSystem& system, const CoordinateSystem& target, double value) {
    path.clear();
    crs = system;
    targetCrs = target;
    xBand = -1;
    yBand = -1;
    zBand = 0;
    xFactor = yFactor = zFactor = 1.0;
    levels.clear();
    GeodeticGridLevel level;
    level.value = static_cast<float>(value);
    level.bands = 1;
    levels.push_back(level);
    return true;
}

bool GeodeticGrid::sampleOffsets(double x, double y, vector3<double>& out) const {
    std::vector<double> values;
    if (!GeodeticGridCache::instance().sample(*this, {xBand, yBand, zBand}, x, y, values)) return false;
    // Values come back in the order of the bands asked for. A band of -1 yields 0, so a missing
    // component shifts nothing. On failure out is left untouched.
    out = {values[0] * xFactor, values[1] * yFactor, values[2] * zFactor};
    return true;
}

// Call it once per grid: tiles stored under an earlier id would not be found when the destructor
// purges by the current one.
void registerGrid(GeodeticGrid& grid) {
    GeodeticGridCache& cache = GeodeticGridCache::instance();
    cache.lock();
    grid.id = cache.nextId_++;
    cache.unlock();
}

// -------------------------------------------------------------------------------------------------------------
// GeodeticGridCache

bool GeodeticGridCache::Key::operator<(const Key& o) const {
    if (grid != o.grid) return grid < o.grid;
    if (level != o.level) return level < o.level;
    if (column != o.column) return column < o.column;
    return row < o.row;
}

bool GeodeticGridCache::Key::operator==(const Key& o) const {
    return grid == o.grid && level == o.level && column == o.column && row == o.row;
}

GeodeticGridCache& GeodeticGridCache::instance() {
    static GeodeticGridCache cache;
    return cache;
}

void GeodeticGridCache::lock() {
    // Failed tries alternate between a processor pause and a short sleep, starting with the pause.
    // The lock is not recursive, so code holding it must not call a method that takes it. Acquire
    // pairs with the release in unlock, which makes the last holder's changes visible.
    for (unsigned attempt = 1; busy_.test_and_set(std::memory_order_acquire); ++attempt) {
        if (attempt % 2 == 1) {
            _mm_pause();
        } else {
            int previous = 0;
            // The sleep is a pthread cancellation point. Disabling cancellation keeps the thread
            // from ending inside the wait, and the earlier state is put back afterwards.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            pthread_setcancelstate(previous, nullptr);
        }
    }
}

void GeodeticGridCache::unlock() {
    busy_.clear(std::memory_order_release);
}

void GeodeticGridCache::purgeGrid(const GeodeticGrid& grid) {
    lock();
    for (auto it = tiles_.begin(); it != tiles_.end();) {
        if (it->first.grid == grid.id) {
            // The list node goes first, since its iterator is held in the map entry erased next.
            // Map and list must keep one node per tile.
            recency_.erase(it->second.recency);
            it = tiles_.erase(it);
        } else {
            ++it;
        }
    }
    unlock();
}

std::size_t GeodeticGridCache::storedTiles(std::int32_t gridId) {
    lock();
    std::size_t count = 0;
    // Entries whose read gave an empty image count too, since tile stores them as well.
    for (const auto& entry : tiles_)
        if (entry.first.grid == gridId) ++count;
    unlock();
    return count;
}

any_image GeodeticGridCache::readTile(const GeodeticGrid& grid, std::uint32_t level, std::uint32_t column,
                                      std::uint32_t row) {
    if (grid.path.empty() || level >= grid.levels.size()) return any_image();
    const GeodeticGridLevel& l = grid.levels[level];
    const GridTiffFile tiff(grid.path);
    // 64-bit products keep large offsets from wrapping. Column 3 of 256-wide tiles starts at 768;
    // on an 800-wide page the region is cut to 32 columns.
    return tiff.readRegion(level, std::uint64_t(column) * l.tileColumns, std::uint64_t(row) * l.tileRows,
                           l.tileColumns, l.tileRows);
}

any_image GeodeticGridCache::tile(const GeodeticGrid& grid, std::uint32_t level, std::uint32_t column,
                                         std::uint32_t row) {
    LastTile& last = lastTile();
    const Key key{grid.id, static_cast<std::int32_t>(level), static_cast<std::int32_t>(column),
                  static_cast<std::int32_t>(row)};
    // Answers without the lock while a thread stays in one tile. An empty image is no hit, here or
    // in the shared store, so a failed read is tried again.
    if (last.valid && last.grid == key.grid && last.level == key.level && last.column == key.column &&
        last.row == key.row && !last.tile.empty())
        return last.tile;
    lock();
    any_image result;
    try {
        auto it = tiles_.find(key);
        if (it != tiles_.end() && !it->second.tile.empty()) {
            // Moving the node to the back marks the tile as the most recently used; splice keeps
            // the stored iterator valid.
            recency_.splice(recency_.end(), recency_, it->second.recency);
            result = it->second.tile;
        } else {
            // The file is read with the lock held, so other threads needing the shared store wait
            // until it is done.
            result = readTile(grid, level, column, row);
            if (it != tiles_.end()) {
                // An old entry with an empty image has to go first; otherwise its node would stay
                // in the list and later evict the fresh tile.
                recency_.erase(it->second.recency);
                tiles_.erase(it);
            }
            recency_.push_back(key);
            tiles_[key] = Entry{result, std::prev(recency_.end())};
            while (tiles_.size() > capacity) {
                // The front is the tile unused for longest. Its key lives in the list node, so the
                // map entry is erased before the node.
                tiles_.erase(recency_.front());
                recency_.pop_front();
            }
        }
    } catch (...) {
        // No guard object holds the lock, so an exception from reading or storing has to release
        // it here, or later callers would spin forever.
        unlock();
        throw;
    }
    last.valid = true;
    last.grid = key.grid;
    last.level = key.level;
    last.column = key.column;
    last.row = key.row;
    last.tile = result;
    unlock();
    return result;
}

bool GeodeticGridCache::sample(const GeodeticGrid& grid, const std::vector<std::int64_t>& bands, double x, double y,
                               std::vector<double>& out) {
    if (grid.levels.empty()) return false;
    // Takes the edges in either order, as y0 is normally above y1, and clamps infinite edges to
    // the finite range.
    auto within = [](double v, double a, double b) {
        const double lo = std::clamp(std::min(a, b), -DBL_MAX, DBL_MAX);
        const double hi = std::clamp(std::max(a, b), -DBL_MAX, DBL_MAX);
        return v >= lo && v <= hi;
    };
    std::uint32_t levelIndex = 0;
    // Level 0 is the fallback, and its extent is checked further down. Among the later levels the
    // last one containing the point wins.
    for (std::size_t i = 1; i < grid.levels.size(); ++i) {
        const GeodeticGridLevel& l = grid.levels[i];
        if (within(x, l.x0, l.x1) && within(y, l.y0, l.y1)) levelIndex = static_cast<std::uint32_t>(i);
    }
    const GeodeticGridLevel& level = grid.levels[levelIndex];
    out.assign(bands.size(), 0.0);
    if (level.columns == 0 && level.rows == 0) {
        for (std::size_t b = 0; b < bands.size(); ++b)
            if (bands[b] >= 0 && static_cast<std::uint64_t>(bands[b]) < level.bands) out[b] = level.value;
        return true;
    }
    // Interpolation needs two samples in both directions, and the tile sizes are divisors below.
    if (level.columns < 2 || level.rows < 2 || level.tileColumns == 0 || level.tileRows == 0) return false;
    if (grid.crs.kind == CrsGeographic || grid.crs.kind == CrsGeographic3D) {
        // Brings the longitude within 180 degrees of the grid's middle. For a grid from 160 to 200
        // the middle is 180; x = -170 lies 350 below it and becomes 190.
        const double middle = (level.x0 + level.x1) / 2.0;
        if (x - middle >= 180.0) {
            x -= 360.0;
        } else if (x - middle < -180.0) {
            x += 360.0;
        }
    }
    const double columns = static_cast<double>(level.columns), rows = static_cast<double>(level.rows);
    // Position counted in samples, with centres at whole numbers; 0.5 comes off because x0 is an
    // outer edge. Ten columns from 0 to 10 put x = 3.25 at 2.75. With y0 above y1 both y
    // differences are negative, so rows count downwards: ten rows from 50 to 40 put y = 47 at 2.5.
    const double fx = (x - level.x0) * columns / (level.x1 - level.x0) - 0.5;
    const double fy = (y - level.y0) * rows / (level.y1 - level.y0) - 0.5;
    // Points must lie between the outermost sample centres, with 0.001 sample of slack for
    // rounding. The negated tests also turn away NaN, which a plain less-than would let through.
    if (!(fx >= -0.001) || !(fy >= -0.001) || fx + 1.0 > columns + 0.001 || fy + 1.0 > rows + 0.001) return false;
    // Stopping at columns - 2 keeps the right-hand neighbour inside: with 10 columns, fx = 9 gives
    // ix = 8 and u = 1.
    const std::uint64_t ix = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(fx, 0.0)), level.columns - 2);
    const std::uint64_t iy = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(fy, 0.0)), level.rows - 2);
    const double u = fx - static_cast<double>(ix), v = fy - static_cast<double>(iy);

    struct Pixel {
        std::uint64_t x, y;
        double weight;
    };
    // Bilinear weights, which add up to 1: u = 0.75 and v = 0.5 give 0.125, 0.375, 0.125 and
    // 0.375.
    const Pixel pixels[4] = {{ix, iy, (1 - u) * (1 - v)},
                             {ix + 1, iy, u * (1 - v)},
                             {ix, iy + 1, (1 - u) * v},
                             {ix + 1, iy + 1, u * v}};
    any_image tiles[4];
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t tc = pixels[k].x / level.tileColumns, tr = pixels[k].y / level.tileRows;
        // Saves a lookup for samples in the first one's tile. With 256-wide tiles, ix = 255 and
        // its neighbour 256 fall in tiles 0 and 1, so the four samples can span up to four tiles.
        if (k > 0 && tc == pixels[0].x / level.tileColumns && tr == pixels[0].y / level.tileRows) {
            tiles[k] = tiles[0];
        } else {
            tiles[k] = tile(grid, levelIndex, static_cast<std::uint32_t>(tc), static_cast<std::uint32_t>(tr));
        }
        if (tiles[k].empty()) return false;
    }
    for (std::size_t b = 0; b < bands.size(); ++b) {
        // A missing band keeps the 0 assigned above and does not fail the call.
        if (bands[b] < 0 || static_cast<std::uint64_t>(bands[b]) >= level.bands) continue;
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            const any_image& t = tiles[k];
            const std::uint64_t lx = pixels[k].x % level.tileColumns, ly = pixels[k].y % level.tileRows;
            // A tile cut at the page edge, or one with fewer channels, may lack the sample; this
            // keeps the read inside the image.
            if (lx >= t.width || ly >= t.height || static_cast<std::uint64_t>(bands[b]) >= t.channels) return false;
            // Channels are interleaved, so the band is an offset within the pixel. One no-data
            // neighbour fails the whole call, even at weight 0, and out may then be partly filled.
            const float s = static_cast<const float*>(t.rowAddress(ly))[lx * t.channels + static_cast<std::uint64_t>(bands[b])];
            // A NaN no-data value marks its samples by being NaN.
            if (s == level.value || (std::isnan(level.value) && std::isnan(s))) return false;
            sum += pixels[k].weight * s;
        }
        out[b] = sum;
    }
    return true;
}
