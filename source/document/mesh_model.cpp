/*
 * Holds the state of a mesh model around its geometry: the mesh handle, colour, block and band
 * attributes, build parameters and the undo and redo stacks. Two locks divide it: mutex() guards
 * the mesh handle, fieldMutex_ the small fields and the stacks, and getters return copies so that
 * callers work without a lock. Colour, region, block index and block nodes may come from the model
 * or from its asset entry, which is looked up outside the lock. Model-level values go to and from
 * document elements, and edits run as commands under editLock(), moving between the two stacks.
 */
#include "document/mesh_model.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/packed_color.h"
#include "core/text_forms.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/chunk.h"
#include "document/mesh_model_cmd.h"
#include "document/texture.h"
#include "document/xml_elements.h"
#include "image/metadata/meta_data.h"

sigslot::signal<MeshModel*> MeshModel::selectionChanged;
sigslot::signal<MeshModel*> MeshModel::filterChanged;

namespace {

// A function-local static is built on first use, so services can be registered while other static
// objects are still being constructed.
std::mutex& servicesMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to shared state, so the callers hold servicesMutex(). meshModelServices()
// hands out a copy that stays usable after the lock is gone.
MeshModelServices& registeredServices() {
    static MeshModelServices services;
    return services;
}

// Legacy metadata keys and the current keys they stand for, in the order of translation.
const std::pair<const char*, const char*> kLegacyKeys[] = {
    {"model/depth_downscale", "BuildDepthMaps/downscale"},
    {"model/depth_filter_mode", "BuildDepthMaps/filter_mode"},
    {"model/mesh_source_data", "BuildModel/source_data"},
    {"model/mesh_object_type", "BuildModel/surface_type"},
    {"model/mesh_surface_type", "BuildModel/surface_type"},
    {"model/mesh_interpolation", "BuildModel/interpolation"},
    {"model/volumetric_masks", "BuildModel/volumetric_masks"},
    {"model/mesh_face_count", "BuildModel/face_count_custom"},
    {"model/resolution", "BuildModel/resolution"},
    {"model/duration", "BuildModel/duration"},
    {"model/mesh_face_size", "ImportModel/mesh_face_size"},
    {"atlas/atlas_blend_mode", "BuildTexture/blending_mode"},
    {"atlas/atlas_width", "BuildTexture/texture_size"},
    {"atlas/atlas_height", "BuildTexture/texture_size"},
    {"atlas/fill_holes", "BuildTexture/fill_holes"},
    {"atlas/ghosting_filter", "BuildTexture/ghosting_filter"},
    {"atlas/duration_blend", "BuildTexture/duration"},
    {"atlas/atlas_mapping_mode", "BuildUV/mapping_mode"},
    {"atlas/atlas_count", "BuildUV/texture_count"},
    {"atlas/duration_uv", "BuildUV/duration"},
};

// One nonzero side is enough; a centre or rotation without a size counts as not set.
bool regionIsSet(const oriented_bbox3<double>& region) {
    return region.size.x != 0 || region.size.y != 0 || region.size.z != 0;
}

}  // namespace

void setMeshModelServices(const MeshModelServices& services) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    registeredServices() = services;
}

MeshModelServices meshModelServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return registeredServices();
}

// ---- Construction.

MeshModel::MeshModel() : Asset(object_type::MeshModel), bands_{"Red", "Green", "Blue"} {
    meshData_.value = std::make_shared<Mesh>();
    meshCache_ = meshData_.value;
    setLoaded(true);
    Asset::setModified(true, 0);
}

MeshModel::MeshModel(const std::string& path) : MeshModel() {
    // The delegated constructor has marked the model as loaded and modified. Both are taken back
    // here, because the empty mesh does not stand for the contents of path.
    setPath(path);
    setLoaded(false);
    Asset::setModified(false, 0);
}

MeshModel::~MeshModel() {
    rollbackFiles();
}

void MeshModel::rollbackFiles() {
    std::vector<std::string> temporary;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        // Swapping empties the list under the lock, and the files are deleted after it is
        // released. A second call, such as the one from the destructor, finds nothing to do.
        // Obsolete files are only forgotten here, not deleted.
        temporary.swap(tempFiles_);
        obsoleteFiles_.clear();
    }
    for (const std::string& file : temporary) filesystem::removeFile(file);
}

// ---- Asset slots.

void MeshModel::setModified(bool modified, int flags) {
    // The edit is counted before the notification, so a listener that asks sees the new count.
    // With flags 0 this method notifies no one.
    if (modified) edits_.count();
    Asset::setModified(modified, flags);
    if (flags != 0) notifyChanged(flags);
}

// The value is the storage size, not a number of files; modifiedCount() is on the same scale.
std::int64_t MeshModel::fileCount() const {
    return static_cast<std::int64_t>(storageSize());
}

std::int64_t MeshModel::modifiedCount() const {
    return isModified() ? static_cast<std::int64_t>(storageSize()) : 0;
}

std::uint64_t MeshModel::storageSize() const {
    // The extra 1 keeps the total above zero, so modifiedCount() tells an empty modified model
    // from an unmodified one.
    std::uint64_t total = meshDataSize() + 1;
    for (const auto& [key, position] : textureKeySet()) {
        (void)position;
        for (std::uint64_t page : texturePageSet(key)) {
            const PageHandle handle = texturePage(key, page);
            total += handle.state != PageHandle::Stored ? handle.value.size() : handle.size;
        }
    }
    return total + lodSize();
}

std::set<std::string> MeshModel::files() const {
    std::set<std::string> result = Asset::files();
    const std::string lod = lodPath();
    if (!lod.empty()) result.insert(lod);
    return result;
}

bool MeshModel::isActive() const {
    const auto entry = assetBase();
    if (!entry) return false;
    const auto owner = entry->chunk();
    if (!owner) return false;
    // Two ways to be active: being the chunk's default asset of this type, or being an enabled
    // member of its default group.
    if (owner->defaultAssetKey(entry->typeId()) == entry->key()) return true;
    const auto group = entry->group();
    if (group && entry->enabled()) return owner->defaultAssetGroupKey(entry->typeId()) == group->key();
    return false;
}

bool MeshModel::hasSelection() const {
    return selection() != nullptr;
}

// ---- Mesh handle and statistics.

MeshHandle MeshModel::dataHandle() const {
    std::lock_guard<std::mutex> lock(mutex());
    return meshData_;
}

void MeshModel::pinMesh(const std::shared_ptr<Mesh>& mesh) {
    std::lock_guard<std::mutex> lock(mutex());
    // Only a handle still in the Stored state takes the mesh. If another thread has loaded or
    // replaced it meanwhile, that one wins and the argument is not used.
    if (meshData_.state != MeshHandle::Stored) return;
    meshData_.value = mesh;
    meshData_.state = MeshHandle::Loaded;
}

std::uint64_t MeshModel::meshDataSize() const {
    const MeshHandle handle = dataHandle();
    if (handle.state != MeshHandle::Stored && handle.value) return handle.value->byteSize();
    return handle.size;
}

// ---- Attributes.

int MeshModel::dataType() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return dataType_;
}

void MeshModel::setDataType(int type) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    dataType_ = type;
}

std::vector<std::string> MeshModel::bands() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return bands_;
}

void MeshModel::setBands(const std::vector<std::string>& bands) {
    // The new list is built before locking, and the swap leaves the old strings to be freed after
    // the lock, as locals are destroyed in reverse order.
    std::vector<std::string> kept = dropAlphaBands(bands);
    std::lock_guard<std::mutex> lock(fieldMutex_);
    bands_.swap(kept);
}

std::string MeshModel::lodPath() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return lodPath_;
}

std::uint64_t MeshModel::lodSize() const {
    const std::string path = lodPath();
    FileInfo info;
    if (path.empty() || !filesystem::fileInfo(path, info)) return 0;
    return static_cast<std::uint64_t>(info.size);
}

// The one default colour of models and point clouds lives with the asset entries.
std::uint32_t MeshModel::defaultColor() {
    return AssetBase::defaultColor(object_type::MeshModel);
}

void MeshModel::setDefaultColor(std::uint32_t color) {
    AssetBase::setDefaultColor(object_type::MeshModel, color);
}

std::uint32_t MeshModel::color() const {
    // The entry's colour wins over the model's own, and that one over the default.
    if (const auto entry = assetBase())
        if (entry->hasColor()) return entry->color();
    std::lock_guard<std::mutex> lock(fieldMutex_);
    // defaultColor() runs under fieldMutex_, which is not recursive, so it must not lead back into
    // a method that locks it.
    return hasColor_ ? color_ : defaultColor();
}

bool MeshModel::hasOwnColor() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return hasColor_;
}

void MeshModel::setColor(std::uint32_t color) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    color_ = color;
    hasColor_ = true;
}

void MeshModel::resetColor() {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    // color_ keeps its old value; hasColor_ alone decides whether it counts.
    hasColor_ = false;
}

oriented_bbox3<double> MeshModel::blockRegion() const {
    oriented_bbox3<double> own;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        own = region_;
    }
    // The model's own region wins; the entry is asked only after the lock is released.
    // blockIndex() and blockNodes() follow the same pattern, with an empty list as not set.
    if (regionIsSet(own)) return own;
    if (const auto entry = assetBase()) return entry->region();
    return own;
}

void MeshModel::setBlockRegion(const oriented_bbox3<double>& region) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    region_ = region;
}

std::vector<std::int32_t> MeshModel::blockIndex() const {
    std::vector<std::int32_t> own;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        own = blockIndex_;
    }
    if (!own.empty()) return own;
    if (const auto entry = assetBase()) return entry->blockIndex();
    return own;
}

void MeshModel::setBlockIndex(const std::vector<std::int32_t>& index) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    blockIndex_ = index;
}

std::vector<std::int32_t> MeshModel::blockNodes() const {
    std::vector<std::int32_t> own;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        own = blockNodes_;
    }
    if (!own.empty()) return own;
    if (const auto entry = assetBase()) return entry->blockNodes();
    return own;
}

void MeshModel::setBlockNodes(const std::vector<std::int32_t>& nodes) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    blockNodes_ = nodes;
}

void MeshModel::copyAttributes(const MeshModel& other) {
    copyMetaFrom(other);
    std::uint32_t color;
    bool hasColor;
    oriented_bbox3<double> region;
    std::vector<std::int32_t> index, nodes;
    {
        // The two locks are taken one after the other, never together, so two models copying from
        // each other cannot deadlock. Bands, data type and page scales are not part of the copy.
        std::lock_guard<std::mutex> lock(other.fieldMutex_);
        color = other.color_;
        hasColor = other.hasColor_;
        region = other.region_;
        index = other.blockIndex_;
        nodes = other.blockNodes_;
    }
    std::lock_guard<std::mutex> lock(fieldMutex_);
    color_ = color;
    hasColor_ = hasColor;
    region_ = region;
    blockIndex_ = index;
    blockNodes_ = nodes;
}

CoordinateSystem MeshModel::crs() const {
    const auto entry = assetBase();
    if (!entry) return CoordinateSystem();
    const CoordinateSystem own = entry->crs();
    return own.isValid() ? own : entry->effectiveGlobalCrs();
}

matrix4x4<double> MeshModel::crsTransform() const {
    const auto entry = assetBase();
    return entry ? entry->toWorld() : matrix4x4<double>::identity();
}

matrix4x4<double> MeshModel::poseMatrix() const {
    return AssetBase::poseMatrix(*this);
}

bool MeshModel::isReferenced() const {
    const auto entry = assetBase();
    return entry && entry->isGeoreferenced();
}

std::vector<std::uint8_t> MeshModel::vertexColorBytes(const std::shared_ptr<Mesh>& mesh) const {
    if (!mesh) throw null_mesh();
    // The chunk's display settings (brightness, contrast, band choice) do not reach vertex colours yet:
    // they are shown as 8-bit RGB.
    std::vector<std::uint8_t> bytes;
    for (const auto& rgb : mesh->vertexColors.toRgb8()) {
        bytes.push_back(rgb.x);
        bytes.push_back(rgb.y);
        bytes.push_back(rgb.z);
    }
    return bytes;
}

// ---- Model-level document elements.

void MeshModel::writeModelElements(DocNode& root) const {
    std::map<int, PageScale> scales;
    oriented_bbox3<double> region;
    std::vector<std::int32_t> index, nodes;
    std::vector<std::string> bands;
    int type;
    std::uint32_t color;
    bool hasColor;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        // One lock covers the whole snapshot, so the written values belong together, and building
        // the elements does not hold up other threads.
        scales = pageScales_;
        region = region_;
        index = blockIndex_;
        nodes = blockNodes_;
        bands = bands_;
        type = dataType_;
        color = color_;
        hasColor = hasColor_;
    }
    if (!scales.empty()) {
        DocNode* pages = root.addChild("pages");
        for (const auto& [page, scale] : scales) {
            DocNode* element = pages->addChild("page");
            element->setAttribute("id", Variant::fromInt(page));
            DocNode* node = element->addChild("scale");
            node->setAttribute("x", Variant::fromDouble(scale.x));
            node->setAttribute("y", Variant::fromDouble(scale.y));
        }
    }
    // Reads the own fields rather than blockRegion() and the like, so values inherited from the
    // entry are not written as the model's own.
    if (regionIsSet(region) || !index.empty() || !nodes.empty()) {
        DocNode* block = root.addChild("block");
        if (regionIsSet(region)) asset_xml::writeRegionElement(*block, region);
        if (!index.empty()) block->addChild("index", formatIntList(index));
        if (!nodes.empty()) block->addChild("node", formatIntList(nodes));
    }
    DocNode* params = root.addChild("params");
    params->addChild("dataType", formatDataTypeName(static_cast<DataType>(type)));
    DocNode* bandList = params->addChild("bands");
    for (const std::string& band : bands) {
        DocNode* element = bandList->addChild("band");
        if (!band.empty()) element->setAttribute("label", band);
    }
    if (hasColor) params->addChild("color", formatColorRgba(PackedColor(color)));
}

// An element that is absent leaves its field as it was, so a new model keeps its defaults. The
// three parts lock separately, and another thread may see some read and others not yet.
void MeshModel::readModelElements(const DocNode& root) {
    if (const DocNode* params = root.findChild("params")) {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        if (const DocNode* type = params->findChild("dataType")) {
            DataType parsed = DT_UNDEFINED;
            parseDataTypeName(type->text(), parsed);
            dataType_ = parsed;
        }
        if (const DocNode* list = params->findChild("bands")) {
            // Replaces the list; otherwise the Red, Green and Blue from the constructor would stay
            // in front.
            bands_.clear();
            for (const DocNode* band : list->findChildren("band")) bands_.push_back(band->attribute("label"));
        }
        if (const DocNode* color = params->findChild("color")) {
            color_ = parseColor(color->text()).value;
            hasColor_ = true;
        }
    }
    if (const DocNode* pages = root.findChild("pages")) {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        for (const DocNode* page : pages->findChildren("page")) {
            const int id = page->attributeVariant("id", Variant::fromInt(-1)).toInt32();
            const DocNode* scale = page->findChild("scale");
            // A page without an id gets -1 and is skipped, like one without a scale. A scale of 0
            // on both axes is not stored either.
            if (id < 0 || !scale) continue;
            const double x = scale->attributeVariant("x", Variant::fromDouble(0)).toDouble();
            const double y = scale->attributeVariant("y", Variant::fromDouble(0)).toDouble();
            if (x != 0 || y != 0) pageScales_[id] = PageScale{x, y};
        }
    }
    if (const DocNode* block = root.findChild("block")) {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        if (const DocNode* region = block->findChild("region")) region_ = asset_xml::readRegionElement(*region);
        if (const DocNode* index = block->findChild("index")) parseIntList(index->text(), blockIndex_);
        if (const DocNode* nodes = block->findChild("node")) parseIntList(nodes->text(), blockNodes_);
    }
}

// ---- Build parameters.

MetaData MeshModel::buildMeta() const {
    // Works on a copy: the stored metadata keeps its legacy keys. Two old keys can share a target,
    // as atlas_width and atlas_height do, so the table order is part of the translation.
    MetaData copy = meta();
    for (const auto& [legacy, current] : kLegacyKeys) copy.renameKey(legacy, current);
    return copy;
}

int MeshModel::faceSize() const {
    return parseIntOrBool(buildMeta().value("ImportModel/mesh_face_size", "3"));
}

void MeshModel::setFaceSize(int size) {
    // Sizes below 4 are stored as the absence of the key, for which faceSize() falls back to 3.
    if (size < 4)
        removeMetaValue("ImportModel/mesh_face_size");
    else
        setMetaValue("ImportModel/mesh_face_size", std::to_string(size));
}

void MeshModel::moveBuildTextureMeta() {
    MetaData copy = meta();
    if (!copy.hasGroup("BuildTexture")) return;
    if (const auto texture = currentTexture()) {
        // The group is merged into what the texture already has, so its other groups survive.
        // Without a current texture the group is still removed from the model.
        MetaData textureMeta = texture->meta();
        MetaData group;
        MetaData::copyGroup(group, copy, "BuildTexture");
        textureMeta.merge(group);
        texture->setMeta(textureMeta);
    }
    copy.removeGroup("BuildTexture");
    setMeta(copy);
}

// ---- Edit history.

bool MeshModel::executeCommand(const std::shared_ptr<MeshModelCmd>& command) {
    const auto lock = editLock();
    // apply() runs without fieldMutex_, so a command can use the model's methods that lock it. A
    // failed command leaves both stacks as they were.
    if (!command || !command->apply()) return false;
    // A new command makes the undone ones obsolete, as they belong to a state that no longer
    // follows; hence the emptied redo stack.
    std::lock_guard<std::mutex> fields(fieldMutex_);
    while (!redoBuffer_.empty()) redoBuffer_.pop_back();
    undoBuffer_.push_back(command);
    lastCommand_ = command;
    return true;
}

bool MeshModel::undo() {
    const auto lock = editLock();
    std::shared_ptr<MeshModelCmd> command;
    {
        std::lock_guard<std::mutex> fields(fieldMutex_);
        if (undoBuffer_.empty()) return false;
        // With commands A and B done, undo takes B off, reverts it and leaves A to undo and B to
        // redo. The command changes stacks whatever revert() returns; the caller just learns the
        // result.
        command = undoBuffer_.back();
        undoBuffer_.pop_back();
    }
    const bool done = command->revert();
    std::lock_guard<std::mutex> fields(fieldMutex_);
    redoBuffer_.push_back(command);
    return done;
}

bool MeshModel::redo() {
    const auto lock = editLock();
    std::shared_ptr<MeshModelCmd> command;
    {
        std::lock_guard<std::mutex> fields(fieldMutex_);
        if (redoBuffer_.empty()) return false;
        command = redoBuffer_.back();
        redoBuffer_.pop_back();
    }
    // Calls apply() directly rather than executeCommand(), which would empty the redo stack and
    // lose the commands still waiting there.
    const bool done = command->apply();
    std::lock_guard<std::mutex> fields(fieldMutex_);
    undoBuffer_.push_back(command);
    return done;
}

bool MeshModel::canUndo() const {
    const auto command = lastUndoCommand();
    return command && command->canRevert();
}

bool MeshModel::canRedo() const {
    const auto command = lastRedoCommand();
    return command && command->canApply();
}

std::shared_ptr<MeshModelCmd> MeshModel::lastUndoCommand() const {
    std::lock_guard<std::mutex> fields(fieldMutex_);
    return undoBuffer_.empty() ? nullptr : undoBuffer_.back();
}

std::shared_ptr<MeshModelCmd> MeshModel::lastRedoCommand() const {
    std::lock_guard<std::mutex> fields(fieldMutex_);
    return redoBuffer_.empty() ? nullptr : redoBuffer_.back();
}

std::shared_ptr<MeshModelCmd> MeshModel::takeLastCommand() {
    std::lock_guard<std::mutex> fields(fieldMutex_);
    std::shared_ptr<MeshModelCmd> command;
    // The swap leaves lastCommand_ empty, so a command is handed out once and a second call
    // returns null.
    command.swap(lastCommand_);
    return command;
}

void MeshModel::clearCommands() {
    std::deque<std::shared_ptr<MeshModelCmd>> undo, redo;
    {
        std::lock_guard<std::mutex> fields(fieldMutex_);
        // The stacks are emptied outside the lock, so a command's destructor may call methods that
        // take fieldMutex_. Popping from the back releases the newest command first.
        undo.swap(undoBuffer_);
        redo.swap(redoBuffer_);
    }
    while (!undo.empty()) undo.pop_back();
    while (!redo.empty()) redo.pop_back();
}
