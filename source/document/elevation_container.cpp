// The container of an elevation model: "elevation.zip" with one stored member "doc.xml" that records the
// georeference, the raster geometry, the style, the tile files beside it and the patch parameters.

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/doc_xml_common.h"
#include "document/elevation.h"
#include "document/elevation_patches.h"
#include "document/frame.h"
#include "document/save_commit.h"
#include "document/shapes.h"
#include "image/metadata/project_info.h"

namespace {

// Writes the form readColor reads back; the buffer holds exactly '#', six digits and the
// terminator. Red 255, green 128, blue 0 becomes "#ff8000".
std::string colorText(const PaletteEntry& entry) {
    char text[8];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", entry.red, entry.green, entry.blue);
    return text;
}

// Takes both cases; -1 lets readColor turn down the whole text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "#rrggbb" or "#aarrggbb" (alpha ignored); anything else is black.
void readColor(const std::string& text, PaletteEntry& entry) {
    // Black is set first, so each early return below leaves a complete colour.
    entry.red = entry.green = entry.blue = 0;
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return;
    // Digits are gathered here and copied to the entry only when all of them are good, so a bad
    // digit near the end cannot leave a half-read colour.
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    const std::size_t count = (text.size() - 1) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const int high = hexDigit(text[1 + 2 * i]), low = hexDigit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // Four bytes mean that alpha comes first and is skipped: "#80ff0000" gives red 255, green 0
    // and blue 0.
    const std::size_t first = count == 4 ? 1 : 0;
    entry.red = bytes[first];
    entry.green = bytes[first + 1];
    entry.blue = bytes[first + 2];
}

void writePaletteElement(DocNode& parent, const Palette& palette) {
    if (palette.entries.empty()) return;
    DocNode* node = parent.addChild("palette");
    for (const PaletteEntry& entry : palette.entries) {
        DocNode* child = node->addChild("entry");
        char value[32];
        // Nine significant digits are enough for a float to come back unchanged from its text.
        std::snprintf(value, sizeof(value), "%.9g", double(entry.value));
        child->setAttribute("value", value);
        child->setAttribute("color", colorText(entry));
    }
}

// Tells through absolute whether the entry values are heights rather than fractions; the caller
// converts them, because that also depends on the legend range. A missing attribute means
// fractions.
Palette readPaletteElement(const DocNode& node, bool& absolute) {
    absolute = node.hasAttribute("absolute_values") && doc_xml::boolText(node.attribute("absolute_values"));
    Palette palette;
    for (const DocNode* child : node.findChildren("entry")) {
        PaletteEntry entry;
        entry.value = static_cast<float>(doc_xml::doubleAttribute(*child, "value", 0.0));
        readColor(child->attribute("color"), entry);
        palette.entries.push_back(entry);
    }
    return palette;
}

double number(const DocNode& node) {
    return Variant(node.text()).toDouble();
}

// The fallback is used only when the element is missing; read() passes the field's current value,
// so a partial document leaves the other fields alone.
double childNumber(const DocNode& parent, const char* name, double fallback) {
    const DocNode* child = parent.findChild(name);
    return child ? number(*child) : fallback;
}

}  // namespace

// Builds the document in memory, queues the tile files that have to move and writes the container.
// The asset itself takes on its new paths and its unmodified state only in the callback at the
// end, once the save has been committed. The asset must be owned by a shared pointer.
void Elevation::write(const std::string& target) {
    if (target.empty()) throw std::runtime_error("Empty path");
    // Writing an unchanged model over itself is skipped; another target is written even when
    // nothing was modified.
    if (target == path() && !isModified()) return;
    {
        const bool previous = setFlag(true);
        stampSaveInfo(*this);
        // Puts back whatever state the flag had before the stamp, so the rest of the write runs as
        // the caller left it.
        setFlag(previous);
    }
    const std::string folder = filesystem::parentPath(target);
    const OrthoProjection projection = this->projection();
    auto root = makeDocNode("elevation");
    root->setAttribute("version", projection.interior ? "2.3.0" : "1.2.0");
    DocNode* params = root->addChild("params");
    // A planar projection with an identity matrix is fully described by its coordinate system, and
    // read() rebuilds it from the WKT alone. Other projections need the full element.
    const bool plain = projection.type == OrthoProjection::Planar && crsmath::isIdentity(projection.matrix);
    if (plain) {
        if (projection.crs.isValid()) params->addChild("crs", Variant(projection.crs.wkt(true)));
    } else {
        asset_container::writeProjectionElement(*params, projection);
    }
    DocNode* extent = params->addChild("extent");
    extent->addChild("left", Variant(left_));
    extent->addChild("top", Variant(top_));
    extent->addChild("right", Variant(right_));
    extent->addChild("bottom", Variant(bottom_));
    DocNode* dimensions = params->addChild("dimensions");
    dimensions->addChild("width", Variant(static_cast<std::int32_t>(width_)));
    dimensions->addChild("height", Variant(static_cast<std::int32_t>(height_)));
    dimensions->addChild("tileWidth", Variant(static_cast<std::int32_t>(tileWidth_)));
    dimensions->addChild("tileHeight", Variant(static_cast<std::int32_t>(tileHeight_)));
    params->addChild("levelCount", Variant(static_cast<std::int32_t>(levelCount_)));
    // read() sets both counts from levelCount, so the second is written only when it differs. It
    // has to follow levelCount in the document, because levelCount would otherwise overwrite it on
    // reading.
    if (tileLevelCount_ != levelCount_)
        params->addChild("tileLevelCount", Variant(static_cast<std::int32_t>(tileLevelCount_)));
    params->addChild("nodataValue", Variant(nodataValue_));
    params->addChild("minValue", Variant(minValue_));
    params->addChild("maxValue", Variant(maxValue_));
    writePaletteElement(*params, palette());
    // An inverted range means that none is set; leaving it out makes read() keep that state.
    if (legendRange_.first <= legendRange_.second) {
        DocNode* range = params->addChild("style")->addChild("legend")->addChild("range");
        range->addChild("min", Variant(legendRange_.first));
        range->addChild("max", Variant(legendRange_.second));
    }
    // Replaced tile files move to the places the saved project names, at the commit of the save.
    std::vector<std::string> placed;
    if (!tiles_.empty()) {
        DocNode* list = root->addChild("tiles");
        for (const Tile& tile : tiles_) {
            std::string stored = tile.storedFile.empty() ? tile.file : tile.storedFile;
            // The tile's data was replaced since the last save. The new file is queued to take the
            // stored place, so the document can go on naming that place; if the new file does not
            // exist, nothing is queued and the document names tile.file itself.
            if (!tile.storedFile.empty() && tile.storedFile != tile.file) {
                FileInfo info;
                if (filesystem::fileInfo(tile.file, info))
                    SaveCommit::replace(tile.storedFile, tile.file);
                else
                    stored = tile.file;
            }
            // The document names tiles inside its own folder (others are refused when it is read): a tile
            // kept elsewhere is copied in, under a name no other tile of the model uses.
            if (!isInsideFolder(stored, folder)) {
                std::string place = folder + "/" + filesystem::fileName(stored);
                // Tries the plain name, then "2-name", "3-name" and so on until one is free.
                // Checking the disk is not enough: places chosen for earlier tiles in this loop
                // may only be queued and not exist yet, so the placed list is searched as well.
                for (int n = 2; [&] {
                         for (const std::string& other : placed)
                             if (other == place) return true;
                         FileInfo info;
                         return filesystem::fileInfo(place, info);
                     }();
                     ++n)
                    place = folder + "/" + std::to_string(n) + "-" + filesystem::fileName(stored);
                filesystem::createDirectories(folder);
                // The copy goes to a temporary name and is queued for its final place, which keeps
                // the folder's named files untouched until the commit.
                const std::string temporary = SaveCommit::temporaryPath(place);
                if (!filesystem::copyFile(stored, temporary)) throw file_io_error("Can't copy file: " + stored);
                SaveCommit::replace(place, temporary);
                stored = place;
            }
            // One entry per tile, in the order of tiles_; the callback below matches them by
            // index.
            placed.push_back(stored);
            DocNode* node = list->addChild("tile");
            node->setAttribute("x", Variant(static_cast<std::int32_t>(tile.x)));
            node->setAttribute("y", Variant(static_cast<std::int32_t>(tile.y)));
            if (tile.level != 0) node->setAttribute("level", Variant(static_cast<std::int32_t>(tile.level)));
            // Paths are kept relative to the container's folder, so the project can be moved as a
            // whole; read() resolves them against the same folder.
            const std::string relative = asset_container::relativeTo(stored, folder);
            node->addChild("path", Variant(relative));
        }
    }
    const PatchMap map = patches();
    // Null entries are not written, so a map holding nothing else must not produce an empty
    // patches element.
    bool anyPatch = false;
    for (const auto& [key, item] : map) anyPatch = anyPatch || item != nullptr;
    if (anyPatch) {
        DocNode* list = root->addChild("patches");
        for (const auto& [key, item] : map) {
            if (!item) continue;
            DocNode* node = list->addChild("patch");
            node->setAttribute("shape_id", Variant(static_cast<std::int32_t>(key)));
            item->save(*node);
        }
    }
    asset_container::writeMeta(*root, meta());
    asset_container::writeDocumentContainer(target, *root, false);
    // The callback may run after the asset has been destroyed. A weak pointer lets it notice that
    // and does not prolong the asset's life.
    std::weak_ptr<Elevation> weak = sharedAs<Elevation>();
    SaveCommit::runAfterCommit([weak, target, placed] {
        const auto self = weak.lock();
        if (!self) return;
        // The tile list may have changed between the write and the commit, so both lengths bound
        // the loop.
        for (std::size_t i = 0; i < placed.size() && i < self->tiles_.size(); ++i) {
            self->tiles_[i].file = placed[i];
            self->tiles_[i].storedFile = placed[i];
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex());
            // The committed document now accounts for these files. Left in the list, they would be
            // deleted by the destructor or the next load.
            self->uncommittedFiles_.clear();
        }
        self->setPath(target);
        self->setModified(false, 0);
    });
}

// Fills the model from the document named by path(). Elements may be missing, in which case the
// current values stay, but a document without params or with impossible sizes is refused by an
// exception. The order matters: parameters first, then the palette conversion, then tiles, and
// patches last, since updating a patch may sample the raster.
void Elevation::read() {
    const std::string container = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "elevation", "Invalid elevation document");
    const DocNode* params = root->findChild("params");
    if (!params) throw std::runtime_error("Missing elevation parameters");
    bool absolute = false;
    for (std::size_t i = 0; i < params->childCount(); ++i) {
        const DocNode& child = *params->child(i);
        const std::string& name = child.name();
        if (name == "crs") {
            const CoordinateSystem crs = doc_xml::crsFromText(child.text());
            if (crs.isValid()) setProjection(OrthoProjection(crs, matrix4x4<double>::identity()));
        } else if (name == "projection") {
            const OrthoProjection projection = asset_container::readProjectionElement(child);
            if (projection.isValid()) setProjection(projection);
        } else if (name == "extent") {
            left_ = childNumber(child, "left", left_);
            top_ = childNumber(child, "top", top_);
            right_ = childNumber(child, "right", right_);
            bottom_ = childNumber(child, "bottom", bottom_);
        } else if (name == "dimensions") {
            width_ = static_cast<std::int32_t>(childNumber(child, "width", double(width_)));
            height_ = static_cast<std::int32_t>(childNumber(child, "height", double(height_)));
            tileWidth_ = static_cast<std::int32_t>(childNumber(child, "tileWidth", double(tileWidth_)));
            tileHeight_ = static_cast<std::int32_t>(childNumber(child, "tileHeight", double(tileHeight_)));
        } else if (name == "levelCount") {
            // Sets both counts, since write() leaves out tileLevelCount when they are equal; a
            // tileLevelCount element that follows overrides the second one.
            levelCount_ = tileLevelCount_ = static_cast<std::int32_t>(number(child));
        } else if (name == "tileLevelCount") {
            tileLevelCount_ = static_cast<std::int32_t>(number(child));
        } else if (name == "nodataValue") {
            nodataValue_ = static_cast<float>(number(child));
        } else if (name == "minValue") {
            minValue_ = static_cast<float>(number(child));
        } else if (name == "maxValue") {
            maxValue_ = static_cast<float>(number(child));
        } else if (name == "palette") {
            const Palette palette = readPaletteElement(child, absolute);
            std::lock_guard<std::mutex> lock(mutex());
            palette_ = palette;
        }
    }
    // Dimensions beyond what a raster can have are damage; the level arithmetic would overflow on them.
    if (width_ < 0 || height_ < 0 || tileWidth_ <= 0 || tileHeight_ <= 0 || levelCount_ < 0 || levelCount_ > 62 ||
        tileLevelCount_ < 0 || tileLevelCount_ > 62)
        throw std::runtime_error("Invalid elevation parameters");
    // If either end is missing, its fallback makes the range inverted, which counts as not set.
    if (const DocNode* style = params->findChild("style"))
        if (const DocNode* legend = style->findChild("legend"))
            if (const DocNode* range = legend->findChild("range"))
                legendRange_ = {childNumber(*range, "min", 1.7976931348623157e308),
                                childNumber(*range, "max", -1.7976931348623157e308)};
    // Waits until the legend has been read, because a stored legend range takes precedence over
    // the one derived from the palette.
    if (absolute) {
        std::lock_guard<std::mutex> lock(mutex());
        if (!palette_.entries.empty()) {
            float lo = palette_.entries.front().value, hi = lo;
            for (const PaletteEntry& entry : palette_.entries) {
                lo = std::min(lo, entry.value);
                hi = std::max(hi, entry.value);
            }
            if (hi > lo) {
                // Heights become fractions of their span: entries 100, 150 and 300 turn into 0,
                // 0.25 and 1, and the legend range becomes 100 to 300 if none was stored. A
                // palette with a single distinct value has no span and is left as it is.
                for (PaletteEntry& entry : palette_.entries) entry.value = (entry.value - lo) / (hi - lo);
                if (legendRange_.first > legendRange_.second) legendRange_ = {lo, hi};
            }
        }
    }
    tiles_.clear();
    if (const DocNode* list = root->findChild("tiles"))
        for (const DocNode* node : list->findChildren("tile")) {
            Tile tile;
            tile.x = doc_xml::intAttribute(*node, "x", 0);
            tile.y = doc_xml::intAttribute(*node, "y", 0);
            // The default of 0 matches write(), which leaves out the level for tiles of the first
            // group.
            tile.level = doc_xml::intAttribute(*node, "level", 0);
            const DocNode* pathNode = node->findChild("path");
            tile.file = asset_container::resolveInFolder(pathNode ? pathNode->text() : std::string(), container);
            // Equal paths mean that no replacement is pending, so the next save has nothing to
            // move for this tile.
            tile.storedFile = tile.file;
            tiles_.push_back(tile);
        }
    {
        std::lock_guard<std::mutex> lock(mutex());
        patches_.clear();
    }
    if (const DocNode* list = root->findChild("patches")) {
        const auto owner = frame();
        // Without a frame or shapes the patches are still read and kept; they are merely not
        // updated against the raster.
        const auto shapes = owner ? owner->shapes() : nullptr;
        KeySet readKeys;
        for (const DocNode* node : list->findChildren("patch")) {
            const std::int64_t key = doc_xml::intAttribute(*node, "shape_id", -1);
            // -1 marks a missing attribute. Keys outside 32 bits are skipped rather than cut,
            // which could make them collide with another shape's key.
            if (key == -1 || key < INT32_MIN || key > INT32_MAX) continue;
            PatchPtr made = Patch::fromXml(*node);
            if (!made) {
                // Dropping it would lose the user's edit at the next save; it is kept as read instead.
                std::cerr << "Warning: can't read the patch of shape " << key << ", kept unchanged" << std::endl;
                made = Patch::keptUnread(*node);
            }
            if (shapes)
                if (const auto shape = shapes->shape(static_cast<key_t>(key))) {
                    ElevationSampler sampler(1024);
                    // The sampler is given only the keys read so far, so a patch is updated on top
                    // of the patches before it in the document and never on itself. That makes the
                    // order of the patch elements significant.
                    sampler.setElevation(sharedAs<Elevation>(), readKeys);
                    made->update(shape.get(), &sampler);
                }
            readKeys.insert(static_cast<key_t>(key));
            // Locked only for the insertion: patch lookups take the same mutex, so it must not be
            // held while update() runs above.
            std::lock_guard<std::mutex> lock(mutex());
            patches_[static_cast<std::int32_t>(key)] = made;
        }
    }
    if (const DocNode* meta = root->findChild("meta")) setMeta(asset_container::readMeta(*meta));
}

// Starts from a new in-memory asset, which is therefore loaded and marked modified, and copies the
// fields, the patches and then the tile files. Progress is shared out by file size.
std::shared_ptr<Elevation> Elevation::copyTo(const std::string& target, const ProgressCallback& progress) const {
    auto copied = std::make_shared<Elevation>();
    copied->setProjection(projection());
    copied->left_ = left_;
    copied->top_ = top_;
    copied->right_ = right_;
    copied->bottom_ = bottom_;
    copied->width_ = width_;
    copied->height_ = height_;
    copied->tileWidth_ = tileWidth_;
    copied->tileHeight_ = tileHeight_;
    copied->tileLevelCount_ = tileLevelCount_;
    copied->levelCount_ = levelCount_;
    copied->nodataValue_ = nodataValue_;
    copied->minValue_ = minValue_;
    copied->maxValue_ = maxValue_;
    copied->palette_ = palette();
    copied->legendRange_ = legendRange_;
    for (const auto& [key, item] : patches())
        if (item) copied->patches_[key] = item->copy();
    const std::string folder = filesystem::parentPath(target);
    // Starting at 1 keeps the percentages below from dividing by zero when no tile file has any
    // bytes.
    double total = 1.0;
    std::vector<double> sizes;
    for (const Tile& tile : tiles_) {
        FileInfo info;
        sizes.push_back(filesystem::fileInfo(tile.file, info) ? double(info.size) : 0.0);
        total += sizes.back();
    }
    filesystem::RemovalList cleanup;
    double done = 0.0;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const Tile& tile = tiles_[i];
        // Each tile gets the part of the progress that its bytes make up: with sizes 300 and 99
        // the total is 400, so the first runs from 0 to 75 and the second from 75 to 99.75.
        ProgressAdaptor part(progress, done * 100.0 / total, (done + sizes[i]) * 100.0 / total);
        const std::string source = tile.file;
        // The data comes from the current file, but the copy takes the name the project stores,
        // not that of a replacement still waiting for a save.
        const std::string named =
            !tile.storedFile.empty() && tile.storedFile != tile.file ? tile.storedFile : tile.file;
        const std::string place = folder + "/" + filesystem::fileName(named);
        // Listed before the copy starts, so a file left half written by a failure is covered too.
        cleanup.addFile(place);
        if (!filesystem::copyFile(source, place, part)) return nullptr;
        Tile copiedTile = tile;
        copiedTile.file = copiedTile.storedFile = place;
        copied->tiles_.push_back(copiedTile);
        done += sizes[i];
    }
    progress.progress(100);
    copied->setPath(target);
    // All tiles are in place and belong to the copy now; emptying the list keeps them from being
    // removed when it goes out of scope.
    cleanup.clear();
    return copied;
}
