// The container of an orthomosaic, orthomosaic.zip: one stored doc.xml that describes the raster, its build
// parameters, the tile and orthophoto block files beside it and the patches. Edited tiles are written to
// new files and take the place of the committed ones through the save commit when the container is stored.

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/text_forms.h"
#include "core/text_utils.h"
#include "core/variant.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/orthomosaic.h"
#include "document/save_commit.h"
#include "image/metadata/project_info.h"

namespace {

int dataTypeOfName(const std::string& name) {
    DataType type;
    parseDataTypeName(name, type);
    return type;
}

constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Sizes and indices are stored as 32-bit signed values: larger ones would be written wrongly.
Variant stored32(std::uint64_t value, const char* what) {
    // Throwing here keeps a narrowing cast from storing a wrong number: 3000000000 would turn into
    // -1294967296.
    if (value > kMaxStored) throw std::runtime_error(std::string("Orthomosaic ") + what + " out of range: " + std::to_string(value));
    return Variant::fromInt(static_cast<std::int32_t>(value));
}

std::uint64_t read32(const DocNode& node, const char* what) {
    // The text is parsed as 64 bits so that a value beyond the 32-bit limit is still seen as too
    // large and refused.
    const long long value = Variant(node.text()).toInt64();
    if (value < 0 || static_cast<unsigned long long>(value) > kMaxStored)
        throw std::runtime_error(std::string("Invalid orthomosaic ") + what + ": " + node.text());
    return static_cast<std::uint64_t>(value);
}

std::uint64_t readAttribute32(const DocNode& node, const char* name) {
    // A missing attribute counts as 0, which matches writeContainer: it leaves out the level of a
    // level 0 tile.
    const long long value = node.attributeVariant(name, Variant(0)).toInt64();
    if (value < 0 || static_cast<unsigned long long>(value) > kMaxStored)
        throw std::runtime_error(std::string("Invalid orthomosaic tile ") + name + ": " + node.attribute(name));
    return static_cast<std::uint64_t>(value);
}

// The plain projection: a valid system with the identity matrix, nothing unrolled.
bool isPlain(const OrthoProjection& projection) {
    // The validity of the system is not tested here; writeContainer checks it before it writes the
    // crs element.
    return projection.type == OrthoProjection::Planar && crsmath::isIdentity(projection.matrix);
}

std::string joinKeys(const std::set<std::uint32_t>& keys) {
    std::string out;
    // The set is ordered, so the text is too: the keys 12 and 3 become "3 12", which readDocument
    // splits at the spaces.
    for (std::uint32_t key : keys) out += (out.empty() ? "" : " ") + std::to_string(key);
    return out;
}

// Copies an element with its attributes and children.
void copyElement(DocNode& parent, const DocNode& source) {
    DocNode* node = parent.addChild(source.name(), Variant(source.text()));
    for (const DocAttribute& attribute : source.attributes()) node->setAttribute(attribute.name, attribute.value);
    for (const DocNode* child : source.children()) copyElement(*node, *child);
}

// Rewrites an orthophoto block under new camera keys: the cameras the map lacks are dropped, the others
// keep their images and masks of every level under their new keys.
void rewriteBlock(const std::string& source, const std::string& target, const KeyMap& cameraKeys) {
    ZipReader reader;
    reader.open(source, true);
    std::string text;
    reader.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->name() != "orthomosaic") throw std::runtime_error("Invalid ortho image block document");
    const DocNode* images = root->findChild("images");
    if (!images) throw std::runtime_error("Missing ortho image list");

    // The new document is built while the members are copied, one image at a time, so that it
    // lists just the images and paths that really went into the target.
    auto out = makeDocNode("orthomosaic");
    out->setAttribute("version", "1.2.0");
    DocNode* list = out->addChild("images");
    for (const DocAttribute& attribute : images->attributes()) list->setAttribute(attribute.name, attribute.value);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(target);
    for (const DocNode* image : images->findChildren("image")) {
        const long long id = image->attributeVariant("id", Variant(-1)).toInt64();
        // The range is tested before the cast, which could otherwise fold an oversized id onto the
        // key of another camera.
        if (id < std::numeric_limits<Object::key_t>::min() || id > std::numeric_limits<Object::key_t>::max()) continue;
        const auto mapped = cameraKeys.find(static_cast<Object::key_t>(id));
        // A dropped camera's pyramid members are not read either, so the new block shrinks with
        // it.
        if (mapped == cameraKeys.end()) continue;
        // The new key also serves as the folder of the camera's members, which keeps equal file
        // names of different cameras apart. With 5 mapped to 17, a member "5/0.tif" is stored as
        // "17/0.tif".
        const std::string prefix = std::to_string(static_cast<std::uint32_t>(mapped->second)) + "/";
        DocNode* entry = list->addChild("image");
        for (const DocAttribute& attribute : image->attributes())
            entry->setAttribute(attribute.name, attribute.name == "id" ? std::to_string(static_cast<std::uint32_t>(mapped->second))
                                                                       : attribute.value);
        for (const DocNode* child : image->children()) {
            // Other children hold no member names that need changing and are copied whole. The
            // pyramid is rebuilt level by level because its path and mask attributes must name the
            // renamed members.
            if (child->name() != "pyramid") {
                copyElement(*entry, *child);
                continue;
            }
            DocNode* pyramid = entry->addChild("pyramid");
            for (const DocNode* level : child->findChildren("level")) {
                DocNode* copy = pyramid->addChild("level");
                for (const DocAttribute& attribute : level->attributes()) {
                    if (attribute.name != "path" && attribute.name != "mask") {
                        copy->setAttribute(attribute.name, attribute.value);
                        continue;
                    }
                    std::string bytes;
                    // The attribute still holds the old member name at this point, which is the
                    // one the source archive knows; the new name goes into the copy alone.
                    reader.readMember(attribute.value, bytes);
                    const std::string name = prefix + filesystem::fileName(attribute.value);
                    if (!writer.addFile(name, bytes, false)) throw file_io_error("Can't pack file: " + name + " in " + target);
                    copy->setAttribute(attribute.name, name);
                }
            }
        }
    }
    // The document goes in last, since its image list is complete only after the loop.
    if (!writer.addFile("doc.xml", writeXml(*out), true)) throw file_io_error("Can't pack file: doc.xml in " + target);
    writer.close();
}

}  // namespace

// ---- Loading.

void Orthomosaic::load(const ProgressCallback&) {
    // This first test spares loaded assets the lock. It is repeated under the lock because another
    // thread may have finished loading while this one waited.
    if (isLoaded()) return;
    // The guard comes from the pool and not from mutex(): readDocument takes mutex() itself,
    // through crs() and bands() and when it installs the result, and would deadlock if it were
    // already held.
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    // The tiles are about to be replaced by those the container names, so files left from earlier
    // edits have no user any more.
    removeTempFiles();
    SuspendedNotifications quiet(*this);
    readDocument(path());
    // The flags change only after the document was read in full. If reading throws, the asset
    // stays unloaded and the next call tries again.
    setLoaded(true);
    Asset::setModified(false, 0);
}

void Orthomosaic::readDocument(const std::string& container) {
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "orthomosaic", "Invalid orthomosaic document");
    const DocNode* params = root->findChild("params");
    if (!params) throw std::runtime_error("Missing orthomosaic parameters");

    // Read into a copy first: a document refused halfway leaves the asset as it was.
    Orthomosaic read;
    // The current projection is the fallback for a document with no valid crs or projection
    // element. The other fields of the copy start from the defaults in the class, so an element
    // that is absent gives its default, such as 4096 for the tile width, and not this asset's
    // present value.
    read.projection_ = crs();
    ChannelLayout layout;
    // A count of zero marks that no channelCount was read, which decides below where the band
    // names come from.
    layout.count = 0;
    std::vector<std::string> bandNames;
    for (const DocNode* child : params->children()) {
        const std::string& name = child->name();
        if (name == "crs") {
            const CoordinateSystem system(child->text());
            // A bare crs element stands for the identity matrix, the counterpart of isPlain on the
            // writing side. If both crs and projection are present and valid, the later one in the
            // document wins.
            if (system.isValid()) read.projection_ = OrthoProjection(system, matrix4x4<double>::identity());
        } else if (name == "projection") {
            const OrthoProjection projection = asset_container::readProjectionElement(*child);
            if (projection.crs.isValid()) read.projection_ = projection;
        } else if (name == "extent") {
            for (const DocNode* side : child->children()) {
                const double value = Variant(side->text()).toDouble();
                if (side->name() == "left") read.left = value;
                if (side->name() == "top") read.top = value;
                if (side->name() == "right") read.right = value;
                if (side->name() == "bottom") read.bottom = value;
            }
        } else if (name == "dimensions") {
            for (const DocNode* size : child->children()) {
                if (size->name() == "width") read.width_ = read32(*size, "width");
                if (size->name() == "height") read.height_ = read32(*size, "height");
                if (size->name() == "tileWidth") read.tileWidth = read32(*size, "tile width");
                if (size->name() == "tileHeight") read.tileHeight = read32(*size, "tile height");
            }
        } else if (name == "levelCount") {
            // The writer leaves tileLevelCount out when it equals levelCount, so this element sets
            // both. A tileLevelCount that follows then overrides the second: 10 alone gives 10 and
            // 10, while 10 followed by 5 gives 10 and 5. This depends on levelCount standing
            // first, as writeContainer puts it.
            read.levelCount = read.tileLevelCount = read32(*child, "level count");
        } else if (name == "tileLevelCount") {
            read.tileLevelCount = read32(*child, "tile level count");
        } else if (name == "channelCount") {
            layout.count = read32(*child, "channel count");
        } else if (name == "blendingMode") {
            read.blendingMode = Variant(child->text()).toInt32();
        } else if (name == "seamlinesDownscaleLevel") {
            read.seamlinesDownscaleLevel = Variant(child->text()).toInt32();
        } else if (name == "holeFillingDepth") {
            read.holeFillingDepth = Variant(child->text()).toInt32();
        } else if (name == "refineSeamlines") {
            read.refineSeamlines = isTrueString(child->text());
        } else if (name == "refineRoofEdges") {
            read.refineRoofEdges = isTrueString(child->text());
        } else if (name == "ghostingFilter") {
            read.ghostingFilter = isTrueString(child->text());
        } else if (name == "dataType") {
            read.dataType = dataTypeOfName(child->text());
        } else if (name == "bands") {
            for (const std::string& band : asset_container::readBands(*child)) bandNames.push_back(band);
        } else if (name == "channels") {
            for (const DocNode* role : child->children()) {
                // The channel roles matter only for documents without band names, where they and
                // the channel count are turned into names below.
                const std::int64_t index = Variant(role->text()).toInt64();
                if (role->name() == "red") layout.role(ChannelRole::R) = index;
                if (role->name() == "green") layout.role(ChannelRole::G) = index;
                if (role->name() == "blue") layout.role(ChannelRole::B) = index;
                if (role->name() == "nir") layout.role(ChannelRole::N) = index;
            }
        }
    }
    // No levels, or more than sizes of 32 bits can halve into, would make every read fail later.
    if (read.levelCount == 0 || read.levelCount > 32) throw std::runtime_error("Invalid orthomosaic level count");
    if (read.tileLevelCount == 0) throw std::runtime_error("Invalid orthomosaic tile level count");
    // Names in the document come first, then names derived from the channel layout, and the bands
    // the asset already has are kept when the document gives neither.
    std::vector<std::string> bands = bandNames.empty() ? this->bands() : bandNames;
    if (bandNames.empty() && layout.count != 0) bands = bandNamesOfLayout(layout);

    std::vector<std::string> blocks;
    if (const DocNode* images = root->findChild("images"))
        for (const DocNode* block : images->findChildren("block")) {
            // Paths in the document are relative to the container, so they are resolved against
            // its location. A block without a path is skipped.
            const std::string relative = block->attribute("path");
            if (!relative.empty()) blocks.push_back(asset_container::resolveInFolder(relative, container));
        }
    std::vector<Tile> tiles;
    if (const DocNode* list = root->findChild("tiles"))
        for (const DocNode* node : list->findChildren("tile")) {
            Tile tile;
            tile.x = readAttribute32(*node, "x");
            tile.y = readAttribute32(*node, "y");
            tile.level = readAttribute32(*node, "level");
            if (const DocNode* p = node->findChild("path")) tile.path = asset_container::resolveInFolder(p->text(), container);
            if (const DocNode* m = node->findChild("mask")) tile.mask = asset_container::resolveInFolder(m->text(), container);
            // Equal current and stored names mean an unedited tile; setTilePath and setTileMask
            // later change only the current one.
            tile.storedPath = tile.path;
            tile.storedMask = tile.mask;
            tiles.push_back(tile);
        }
    std::map<int, std::shared_ptr<Patch>> patches;
    if (const DocNode* list = root->findChild("patches"))
        for (const DocNode* node : list->findChildren("patch")) {
            const int id = node->attributeVariant("shape_id", Variant::fromInt(-1)).toInt32();
            // The value -1 stands for a missing shape_id, so a patch that names no shape is
            // skipped.
            if (id == -1) continue;
            auto value = std::make_shared<Patch>();
            if (const DocNode* keys = node->findChild("image_keys")) {
                for (const std::string& piece : split(keys->text(), " ", false))
                    if (!piece.empty()) value->image_keys.insert(static_cast<std::uint32_t>(Variant(piece).toUInt64()));
                if (!value->image_keys.empty()) value->inpaint = false;
            }
            if (const DocNode* excluded = node->findChild("excluded")) {
                value->excluded = isTrueString(excluded->text());
                if (value->excluded) value->inpaint = false;
            }
            // Inpainting excludes the other two settings and is looked at last, so it wins
            // whatever the order of the elements. A patch with the keys "3 12" and inpaint true
            // ends with no keys and excluded false.
            if (const DocNode* inpaint = node->findChild("inpaint")) {
                value->inpaint = isTrueString(inpaint->text());
                if (value->inpaint) {
                    value->excluded = false;
                    value->image_keys.clear();
                }
            }
            // If a shape id occurs twice, the later patch replaces the earlier one.
            patches[id] = value;
        }

    {
        // From here on the asset itself changes. The members that other threads read through
        // locked getters are swapped in under one lock, so no getter meets a half-filled list.
        std::lock_guard<std::mutex> lock(mutex());
        projection_ = read.projection_;
        bands_ = bands;
        orthophotoBlocks_ = blocks;
        patches_ = patches;
    }
    left = read.left;
    top = read.top;
    right = read.right;
    bottom = read.bottom;
    width_ = read.width_;
    height_ = read.height_;
    tileWidth = read.tileWidth;
    tileHeight = read.tileHeight;
    levelCount = read.levelCount;
    tileLevelCount = read.tileLevelCount;
    blendingMode = read.blendingMode;
    refineSeamlines = read.refineSeamlines;
    refineRoofEdges = read.refineRoofEdges;
    seamlinesDownscaleLevel = read.seamlinesDownscaleLevel;
    holeFillingDepth = read.holeFillingDepth;
    ghostingFilter = read.ghostingFilter;
    dataType = read.dataType;
    tiles_ = tiles;
    // Metadata is replaced only when the document has some. This runs outside the lock above, like
    // the other calls into the base class.
    if (const DocNode* node = root->findChild("meta")) setMeta(asset_container::readMeta(*node));
}

// ---- Writing.

void Orthomosaic::writeContainer(const std::string& target) {
    // An unmodified asset is skipped only at its own path; for any other target the document is
    // written even without changes.
    if (!isModified() && target == path()) return;
    const std::string folder = filesystem::parentPath(target);
    // Every edited tile must be readable before anything is committed: a tile silently falling back to its
    // old file would lose the edit without a word.
    for (const Tile& tile : tiles_) {
        // An empty storedPath marks a tile that was never committed. It has no older file to fall
        // back to, so only replaced tiles are tested here.
        if (!tile.storedPath.empty() && tile.storedPath != tile.path && !filesystem::isReadable(tile.path))
            throw file_io_error("Can't read tile: " + tile.path);
        if (!tile.storedMask.empty() && tile.storedMask != tile.mask && !filesystem::isReadable(tile.mask))
            throw file_io_error("Can't read tile: " + tile.mask);
    }
    {
        SuspendedNotifications quiet(*this);
        // The stamp has to come before meta() is written near the end of the document, or it would
        // miss this save. It runs with notifications suspended so that saving does not look like
        // an edit to listeners.
        stampSaveInfo(*this);
    }
    const OrthoProjection projection = crs();
    const ChannelLayout layout = tileBands();
    auto root = makeDocNode("orthomosaic");
    root->setAttribute("version", projection.interior ? "2.3.0" : "1.2.0");
    DocNode* params = root->addChild("params");
    // A plain projection is written as a bare crs element, and not at all when its system is
    // invalid; readDocument then keeps the projection it started with.
    if (isPlain(projection)) {
        if (projection.crs.isValid()) params->addChild("crs", Variant(projection.crs.wkt(true)));
    } else {
        asset_container::writeProjectionElement(*params, projection);
    }
    DocNode* extent = params->addChild("extent");
    extent->addChild("left", Variant(left));
    extent->addChild("top", Variant(top));
    extent->addChild("right", Variant(right));
    extent->addChild("bottom", Variant(bottom));
    DocNode* dimensions = params->addChild("dimensions");
    // A size that is out of range throws here, while the document exists only in memory and before
    // the temporary container is opened.
    dimensions->addChild("width", stored32(width_, "width"));
    dimensions->addChild("height", stored32(height_, "height"));
    dimensions->addChild("tileWidth", stored32(tileWidth, "tile width"));
    dimensions->addChild("tileHeight", stored32(tileHeight, "tile height"));
    params->addChild("levelCount", stored32(levelCount, "level count"));
    // Left out when equal, since readDocument takes levelCount for both. It must stay behind
    // levelCount, which would otherwise overwrite it on reading.
    if (tileLevelCount != levelCount) params->addChild("tileLevelCount", stored32(tileLevelCount, "tile level count"));
    params->addChild("channelCount", stored32(layout.count, "channel count"));
    const std::string typeName = formatDataTypeName(static_cast<DataType>(dataType));
    // A type with an empty name writes no element, and reading such a document gives the default
    // of the class.
    if (!typeName.empty()) params->addChild("dataType", Variant(typeName));
    params->addChild("blendingMode", Variant::fromInt(blendingMode));
    params->addChild("refineSeamlines", Variant(refineSeamlines));
    params->addChild("refineRoofEdges", Variant(refineRoofEdges));
    params->addChild("seamlinesDownscaleLevel", Variant::fromInt(seamlinesDownscaleLevel));
    params->addChild("holeFillingDepth", Variant::fromInt(holeFillingDepth));
    params->addChild("ghostingFilter", Variant(ghostingFilter));
    const std::pair<const char*, ChannelRole> roles[] = {
        {"red", ChannelRole::R}, {"green", ChannelRole::G}, {"blue", ChannelRole::B}, {"nir", ChannelRole::N}};
    bool anyRole = false;
    for (const auto& [name, role] : roles) anyRole = anyRole || layout.has(role);
    if (anyRole) {
        DocNode* channels = params->addChild("channels");
        for (const auto& [name, role] : roles)
            if (layout.has(role)) channels->addChild(name, Variant::fromInt(static_cast<std::int32_t>(layout.role(role))));
    }
    asset_container::writeBands(*params->addChild("bands"), bands());
    const std::vector<std::string> blocks = orthophotoBlocks();
    if (!blocks.empty()) {
        DocNode* images = root->addChild("images");
        // Block and tile paths are stored relative to the folder of the target, and readDocument
        // resolves them against the container again.
        for (const std::string& block : blocks)
            images->addChild("block")->setAttribute("path", filesystem::relativePath(block, folder, true));
    }
    // The committed place of every tile: edited files move over the committed ones with the save.
    struct Commit {
        std::string from, to;
    };
    std::vector<Commit> commits;
    // The work is done on a copy, because tiles_ must keep pointing at the edited files until the
    // save is really committed.
    std::vector<Tile> committed = tiles_;
    for (Tile& tile : committed) {
        // Three cases: a new tile is already in its place and its path becomes the stored one; an
        // edited tile is moved onto its stored name; an unchanged one stays. With path "b.tif" and
        // storedPath "a.tif", b replaces a, and the document names a.tif.
        if (tile.storedPath.empty()) {
            tile.storedPath = tile.path;
        } else if (tile.storedPath != tile.path) {
            commits.push_back({tile.path, tile.storedPath});
            tile.path = tile.storedPath;
        }
        if (tile.storedMask.empty()) {
            tile.storedMask = tile.mask;
        } else if (tile.storedMask != tile.mask) {
            commits.push_back({tile.mask, tile.storedMask});
            tile.mask = tile.storedMask;
        }
    }
    if (!committed.empty()) {
        DocNode* list = root->addChild("tiles");
        for (const Tile& tile : committed) {
            DocNode* node = list->addChild("tile");
            node->setAttribute("x", stored32(tile.x, "tile index"));
            node->setAttribute("y", stored32(tile.y, "tile index"));
            if (tile.level != 0) node->setAttribute("level", stored32(tile.level, "tile level"));
            if (!tile.path.empty()) node->addChild("path", Variant(filesystem::relativePath(tile.path, folder, true)));
            if (!tile.mask.empty()) node->addChild("mask", Variant(filesystem::relativePath(tile.mask, folder, true)));
        }
    }
    std::map<int, std::shared_ptr<Patch>> patches;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Copying the map under the lock fixes which patches are saved, but the patch objects are
        // shared with the asset and not duplicated.
        patches = patches_;
    }
    if (!patches.empty()) {
        DocNode* list = root->addChild("patches");
        for (const auto& [id, value] : patches) {
            if (!value) continue;
            DocNode* node = list->addChild("patch");
            node->setAttribute("shape_id", Variant::fromInt(id));
            if (!value->image_keys.empty()) {
                node->addChild("image_keys", Variant(joinKeys(value->image_keys)));
                node->addChild("excluded", Variant(value->excluded));
            }
            node->addChild("inpaint", Variant(value->inpaint));
        }
    }
    asset_container::writeMeta(*root, meta());

    filesystem::createDirectory(folder);
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList cleanup;
    // Each temporary file is put on the list before it is created, so an exception at any later
    // step leaves none of them behind.
    cleanup.addFile(temporary);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(temporary);
    if (!writer.addFile("doc.xml", writeXml(*root), false)) throw file_io_error("Can't pack file: doc.xml in " + temporary);
    writer.close();
    // The edited tiles are handed to the commit as finished files in place of the committed ones, through a
    // second name: a save that fails removes its temporary files, and the edit must survive that.
    std::vector<std::string> edited;
    for (const Commit& commit : commits) {
        const std::string staged = SaveCommit::temporaryPath(commit.to);
        // A leftover from an earlier save must go first, since link() fails when the new name
        // already exists.
        filesystem::removeFile(staged);
        cleanup.addFile(staged);
        // A hard link gives the edited data a second name without copying it. Where linking fails,
        // for instance between two file systems, the file is copied instead.
        if (::link(commit.from.c_str(), staged.c_str()) != 0 && !filesystem::copyFile(commit.from, staged))
            throw file_io_error("Can't read tile: " + commit.from);
        edited.push_back(commit.from);
    }
    // Replacements are handed over only after every edited tile was staged, so an unreadable third
    // tile cannot leave the first two already queued. The container follows the tiles it names.
    for (const Commit& commit : commits) SaveCommit::replace(commit.to, SaveCommit::temporaryPath(commit.to));
    SaveCommit::replace(target, temporary);
    // The staged files now belong to the commit. Leaving them on the list would delete them before
    // they are moved into place.
    cleanup.clear();
    // A snapshot, so that blocks cleared between now and the commit stay queued for the next save.
    const std::vector<std::string> obsolete = [&] {
        std::lock_guard<std::mutex> lock(mutex());
        return obsoleteFiles_;
    }();
    const std::shared_ptr<Chunk> owner = chunk();
    const std::string project = owner ? owner->projectFolder() : std::string();
    // Removal is handed over and not done here, because the old container still names these files
    // until the commit. Without a chunk there is no project folder, and the target's folder is
    // passed.
    for (const std::string& file : obsolete) SaveCommit::removeFileLater(file, project.empty() ? folder : project);
    // The callback may run after the asset is gone. A weak pointer neither keeps it alive nor
    // leaves a dangling this.
    std::weak_ptr<Orthomosaic> weak = sharedAs<Orthomosaic>();
    SaveCommit::runAfterCommit([weak, target, committed, obsolete, edited] {
        // The first names of the edited tiles are removed even when the asset no longer exists, as
        // their data now lives under the stored names.
        for (const std::string& file : edited) filesystem::removeFile(file);
        const auto self = weak.lock();
        if (!self) return;
        // Only now do the tiles name the committed files, with current and stored names equal
        // again.
        self->tiles_ = committed;
        // This must happen before the asset dies: a new tile set through setTilePath keeps its
        // name when saved, so the destructor would otherwise delete a file the container refers
        // to.
        self->tempFiles_.clear();
        {
            std::lock_guard<std::mutex> lock(self->mutex());
            // Only the files of the snapshot leave the queue.
            for (const std::string& file : obsolete)
                self->obsoleteFiles_.erase(std::remove(self->obsoleteFiles_.begin(), self->obsoleteFiles_.end(), file),
                                           self->obsoleteFiles_.end());
        }
        self->setPath(target);
        // Cleared here and not when writing ends, so that a save that fails leaves the asset
        // modified and the next one writes again.
        self->Asset::setModified(false, 0);
    });
}

void Orthomosaic::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    // An asset that was not read yet holds only defaults, and storing it in that state would
    // replace its container with an empty description.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    asset_container::storeContainer(*owner, path(), "orthomosaic", "Can't create orthomosaic folder",
                                    [&](const std::string& target) { writeContainer(target); });
}

// ---- Copies.

std::shared_ptr<Asset> Orthomosaic::copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) {
    // No key map means that the cameras keep their keys and the orthophoto blocks are copied byte
    // for byte.
    return copyToFrame(target, key, nullptr, progress);
}

std::shared_ptr<Asset> Orthomosaic::copyTransformed(const std::shared_ptr<Frame>& target, key_t key,
                                                    const KeyMap* cameraKeys, const matrix4x4<double>*,
                                                    const ProgressCallback& progress) {
    // The orthomosaic is placed by its own projection, which a change of the chunk's transform leaves alone.
    return copyToFrame(target, key, cameraKeys, progress);
}

std::shared_ptr<Orthomosaic> Orthomosaic::copyToFrame(const std::shared_ptr<Frame>& target, key_t key,
                                                      const KeyMap* cameraKeys, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<Orthomosaic> copied;
    asset_container::copyIntoNewFolder(*target, "orthomosaic", [&](const std::string& container) {
        if (!container.empty()) copied = cloneInto(container, cameraKeys, progress);
        // Thrown from inside the callback, so a copy that failed or got no container name does not
        // reach the lines that install it in the frame.
        if (!copied) throw null_orthomosaic();
    });
    // Without a key the copy becomes the frame's orthomosaic through setOrthomosaic; with one it
    // is filed under that key.
    if (key == kNoKey)
        target->setOrthomosaic(copied);
    else
        target->setOrthomosaicByKey(key, copied);
    // The shares reported by cloneInto end just below 100, because its total is one byte too
    // large, so the end is reported here.
    progress.progress(100);
    return copied;
}

std::shared_ptr<Orthomosaic> Orthomosaic::cloneInto(const std::string& target, const KeyMap* cameraKeys,
                                                    const ProgressCallback& progress) {
    if (!isLoaded() && !path().empty()) load(quietProgress());
    // A fresh asset starts out loaded and modified. Nobody else can see it yet, so its private
    // members are set directly and without its lock.
    auto copied = std::make_shared<Orthomosaic>();
    copied->copyMetaFrom(*this);
    copied->copyBuildParams(*this);
    copied->projection_ = crs();
    copied->left = left;
    copied->top = top;
    copied->right = right;
    copied->bottom = bottom;
    copied->width_ = width_;
    copied->height_ = height_;
    copied->tileWidth = tileWidth;
    copied->tileHeight = tileHeight;
    copied->tileLevelCount = tileLevelCount;
    copied->blockWidth = blockWidth;
    copied->blockHeight = blockHeight;
    copied->compressionQuality = compressionQuality;
    copied->levelCount = levelCount;
    copied->bands_ = bands();
    copied->dataType = dataType;
    // Each patch is duplicated, so that later changes to the copy's patches do not reach the
    // source. Null entries are left out.
    for (int id : patchKeys())
        if (const auto source = patch(id)) copied->setPatch(id, std::make_shared<Patch>(*source));

    const std::vector<Tile> sourceTiles = tiles_;
    const std::vector<std::string> blocks = orthophotoBlocks();
    // Starting at one avoids a division by zero when there is nothing to copy.
    double total = 1;
    for (const Tile& tile : sourceTiles) {
        FileInfo info;
        if (!tile.path.empty() && filesystem::fileInfo(tile.path, info)) total += static_cast<double>(info.size);
        if (!tile.mask.empty() && filesystem::fileInfo(tile.mask, info)) total += static_cast<double>(info.size);
    }
    for (const std::string& block : blocks) {
        FileInfo info;
        if (filesystem::fileInfo(block, info)) total += static_cast<double>(info.size);
    }
    const std::string folder = filesystem::parentPath(target);
    filesystem::createDirectory(folder);
    filesystem::RemovalList rollback;
    double done = 0;
    const auto copyOne = [&](const std::string& from, const std::string& to) {
        FileInfo info;
        const double size = filesystem::fileInfo(from, info) ? static_cast<double>(info.size) : 0;
        // Each file gets a share of the progress in proportion to its size. Two files of 49 and 50
        // bytes make a total of 100, so the first runs from 0 to 49 and the second from 49 to 99.
        ProgressAdaptor share(progress, done * 100 / total, (done + size) * 100 / total);
        // The target is listed before the copy begins, so that a partly written file is also
        // removed when the clone fails.
        rollback.addFile(to);
        done += size;
        return filesystem::copyFile(from, to, share);
    };
    for (const Tile& tile : sourceTiles) {
        Tile next = tile;
        if (!tile.path.empty()) {
            // The copy takes the name of the committed file but the data of the current one: an
            // edited tile with storedPath "a.tif" and path "b.tif" arrives as a.tif with the
            // contents of b.tif.
            const std::string name = filesystem::fileName(tile.storedPath.empty() ? tile.path : tile.storedPath);
            // Both names are set alike, so writeContainer sees an unedited tile and stages nothing
            // for it.
            next.path = next.storedPath = folder + "/" + name;
            if (!copyOne(tile.path, next.path)) return nullptr;
        }
        if (!tile.mask.empty()) {
            const std::string name = filesystem::fileName(tile.storedMask.empty() ? tile.mask : tile.storedMask);
            next.mask = next.storedMask = folder + "/" + name;
            if (!copyOne(tile.mask, next.mask)) return nullptr;
        }
        copied->tiles_.push_back(next);
    }
    for (const std::string& block : blocks) {
        const std::string to = folder + "/" + filesystem::fileName(block);
        // A null map and an empty map differ: null copies the block unchanged, while an empty map
        // rewrites it without any camera. Rewriting reports no progress of its own.
        if (cameraKeys) {
            rollback.addFile(to);
            rewriteBlock(block, to, *cameraKeys);
        } else if (!copyOne(block, to)) {
            return nullptr;
        }
        copied->addOrthophotoBlock(to);
    }
    // No container is written here. The copy remains modified, which is why writeContainer will
    // not skip it although the target equals its path.
    copied->setPath(target);
    // Reached only when every file is in place. Each earlier return or exception leaves the list
    // filled, and the copied files are removed.
    rollback.clear();
    return copied;
}
