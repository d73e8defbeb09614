/*
 * Keeps a tiled model's description (bands, data type, coordinate system, placement matrix and
 * tile package paths) in memory and moves it to and from a zip container holding an XML document.
 * The packages stay separate files: saving writes only their paths, while cloning copies them.
 * Geometry queries go through a reader made by a registered factory, which has to be set before
 * they are called. The fields are guarded by the asset's mutex, held just for short reads and
 * writes, so methods combine values through the getters. A model built from a path starts
 * unloaded, and load fills it in.
 */
#include "document/tiled_model.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/text_forms.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/crs_transformer.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/placement.h"
#include "document/save_commit.h"
#include "geom/value_text.h"
#include "image/metadata/project_info.h"

namespace {

// Created on first use, like the factory below, so registration works even while other static
// objects are still being constructed.
std::mutex& readerFactoryMutex() {
    static std::mutex mutex;
    return mutex;
}

TiledModelReaderFactory& readerFactory() {
    static TiledModelReaderFactory factory;
    return factory;
}

// The transform element: sixteen numbers in scientific notation with sixteen digits after the point.
std::string matrixText(const matrix4x4<double>& m) {
    // The classic locale keeps the decimal mark a point whatever the global locale is. Seventeen
    // significant digits let a double read back unchanged: 0.1 becomes 1.0000000000000001e-01.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::scientific << std::setprecision(16);
    for (int i = 0; i < 16; ++i) out << (i ? " " : "") << m[i];
    return out.str();
}

// Gives 1 for an invertible matrix and 0 for a singular one, not the determinant's value, so the
// result is fit only for comparing with zero.
double determinant(const matrix4x4<double>& m) {
    matrix4x4<double> inverse;
    return invertMatrix4x4(m.m, inverse.m) ? 1.0 : 0.0;
}

// The two arrays are matched by index when channels are read and written, so their order and
// length must stay in step with each other and with the loops that run to 4.
const char* const kRoleElements[] = {"red", "green", "blue", "nir"};
const ChannelRole kRoles[] = {ChannelRole::R, ChannelRole::G, ChannelRole::B, ChannelRole::N};

}  // namespace

void setTiledModelReaderFactory(TiledModelReaderFactory factory) {
    std::lock_guard<std::mutex> lock(readerFactoryMutex());
    readerFactory() = std::move(factory);
}

std::unique_ptr<TiledModelReader> makeTiledModelReader() {
    TiledModelReaderFactory factory;
    {
        // The factory is copied under the lock and called after it, so one that itself registers
        // another factory can't deadlock here. An empty function, whether never set or passed in,
        // ends in the exception below.
        std::lock_guard<std::mutex> lock(readerFactoryMutex());
        factory = readerFactory();
    }
    std::unique_ptr<TiledModelReader> reader = factory ? factory() : nullptr;
    if (!reader) throw std::runtime_error("No tiled model reader is registered");
    return reader;
}

// A new model has no file to read, so it counts as loaded, and as modified so that saving to its
// own path isn't skipped.
TiledModel::TiledModel() : Asset(object_type::TiledModel) {
    bands_ = bandNamesOfLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    setLoaded(true);
    setModified(true, 0);
}

// Reverses both flags of the delegated constructor, because the content is still on disk. The RGB
// names set there stand until load finds bands or a channel count.
TiledModel::TiledModel(const std::string& path) : TiledModel() {
    setPath(path);
    setLoaded(false);
    setModified(false, 0);
}

TiledModel::~TiledModel() = default;

std::vector<std::string> TiledModel::bands() const {
    std::lock_guard<std::mutex> lock(mutex());
    return bands_;
}

void TiledModel::setBands(const std::vector<std::string>& bands) {
    // Alpha names are dropped before storing, so bands() can be shorter than the list passed in,
    // and channelLayout() is derived from the shortened list.
    std::vector<std::string> kept = removeAlphaBands(bands);
    std::lock_guard<std::mutex> lock(mutex());
    bands_.swap(kept);
}

ChannelLayout TiledModel::channelLayout() const {
    return layoutOfBandNames(bands());
}

DataType TiledModel::dataType() const {
    std::lock_guard<std::mutex> lock(mutex());
    return dataType_;
}

void TiledModel::setDataType(DataType type) {
    std::lock_guard<std::mutex> lock(mutex());
    dataType_ = type;
}

CoordinateSystem TiledModel::crs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return crs_;
}

void TiledModel::setCrs(const CoordinateSystem& crs) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        crs_ = crs;
    }
    // Runs after the lock is released: the mutex isn't recursive, so a listener calling crs() from
    // the notification would otherwise block.
    setModified(true, 0);
    notifyChanged(0);
}

matrix4x4<double> TiledModel::matrix() const {
    std::lock_guard<std::mutex> lock(mutex());
    return matrix_;
}

void TiledModel::setMatrix(const matrix4x4<double>& matrix) {
    std::lock_guard<std::mutex> lock(mutex());
    matrix_ = matrix;
}

std::vector<std::string> TiledModel::tiles() const {
    std::lock_guard<std::mutex> lock(mutex());
    return tiles_;
}

void TiledModel::addTile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex());
    tiles_.push_back(path);
}

// The model's own system wins, in its geocentric form; then the chunk is asked. With neither, the
// invalid own system is returned, so callers have to test the result.
CoordinateSystem TiledModel::worldCrs() const {
    const CoordinateSystem own = crs();
    if (own.isValid()) return own.geocentricCrs();
    if (const std::shared_ptr<Chunk> owner = chunk()) return owner->worldCrs();
    return own;
}

// What the matrix means depends on the model's own coordinate system: with a valid one it leads
// from the tiles to the world, without one to the chunk. Only the first case needs converting
// here, and a model outside a chunk gets its matrix as it is.
matrix4x4<double> TiledModel::transform() const {
    const matrix4x4<double> m = matrix();
    const std::shared_ptr<Chunk> owner = chunk();
    if (!crs().isValid() || !owner) return m;
    // A chunk transform without an inverse would place every tile at the origin.
    if (determinant(owner->transform().matrix()) == 0.0) throw std::runtime_error("Singular chunk transform");
    return worldToChunk(*owner, worldCrs(), m);
}

// The mirror case of transform(): a model with its own system already holds a world matrix, while
// one without goes through the chunk, its own matrix acting first and the chunk transform second.
matrix4x4<double> TiledModel::worldTransform() const {
    const matrix4x4<double> m = matrix();
    if (crs().isValid()) return m;
    if (const std::shared_ptr<Chunk> owner = chunk()) return multiply(owner->transform().matrix(), m);
    return m;
}

void TiledModel::applyTransform(const matrix4x4<double>& m) {
    setMatrix(multiply(m, matrix()));
}

void TiledModel::load(const ProgressCallback&) {
    if (isLoaded()) return;
    // The flag is tested again under this lock, because another thread may have finished loading
    // while this one waited. The lock comes from the pool, since the setters called below take the
    // member mutex themselves.
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    SuspendedNotifications suspended(*this);
    const std::string container = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "tiled_model", "Invalid tiled model document");
    std::vector<std::string> bands;
    ChannelLayout layout;
    if (const DocNode* params = root->findChild("params")) {
        for (const DocNode* child : params->children()) {
            const std::string& name = child->name();
            if (name == "crs") {
                const CoordinateSystem system(child->text());
                // Written directly, as setCrs would mark the model modified and notify in the
                // middle of loading.
                std::lock_guard<std::mutex> lock(mutex());
                crs_ = system;
            } else if (name == "channelCount") {
                // A negative count becomes 0, which below means that no layout was given.
                layout.count = static_cast<std::uint64_t>(std::max(0, Variant(child->text()).toInt32()));
            } else if (name == "dataType") {
                DataType type = DT_UNDEFINED;
                parseDataTypeName(child->text(), type);
                setDataType(type);
            } else if (name == "bands") {
                bands = asset_container::readBands(*child);
            } else if (name == "channels") {
                for (int r = 0; r < 4; ++r)
                    if (const DocNode* role = child->findChild(kRoleElements[r]))
                        layout.role(kRoles[r]) = Variant(role->text()).toInt32();
            }
        }
    }
    // Explicit names win over names derived from the channel count and roles. With neither, the
    // names already held remain.
    if (!bands.empty()) {
        std::lock_guard<std::mutex> lock(mutex());
        bands_ = bands;
    } else if (layout.count != 0) {
        const std::vector<std::string> names = bandNamesOfLayout(layout);
        std::lock_guard<std::mutex> lock(mutex());
        bands_ = names;
    }
    std::vector<std::string> tiles;
    if (const DocNode* list = root->findChild("tiles"))
        for (const DocNode* tile : list->findChildren("tile"))
            tiles.push_back(asset_container::resolveInFolder(tile->attribute("path"), container));
    // A document without a transform element means identity, while an element that can't be parsed
    // stops the load.
    matrix4x4<double> m = matrix4x4<double>::identity();
    if (const DocNode* element = root->findChild("transform"))
        if (!parseDoubles(element->text(), m)) throw std::runtime_error("Invalid transform matrix");
    {
        std::lock_guard<std::mutex> lock(mutex());
        tiles_.swap(tiles);
        matrix_ = m;
    }
    if (const DocNode* metadata = root->findChild("meta")) setMeta(asset_container::readMeta(*metadata));
    // Reached only when everything was parsed, so a load that threw leaves the model unloaded and
    // the next call reads the container again.
    setLoaded(true);
    setModified(false, 0);
}

void TiledModel::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "tiled_model", "Can't create tiled model folder",
                                    [&](const std::string& target) { saveContainer(target, quietProgress()); });
}

void TiledModel::saveContainer(const std::string& target, const ProgressCallback&) {
    // A different target is written even when nothing has changed.
    if (target == path() && !isModified()) return;
    stampSaveInfo(*this);
    const std::string folder = filesystem::parentPath(target);
    filesystem::createDirectory(folder);
    const std::vector<std::string> names = bands();
    const ChannelLayout layout = layoutOfBandNames(names);
    auto root = makeDocNode("tiled_model");
    root->setAttribute("version", "1.2.0");
    DocNode* params = root->addChild("params");
    const CoordinateSystem system = crs();
    if (system.isValid()) params->addChild("crs", Variant(system.wkt(true)));
    params->addChild("channelCount", Variant(static_cast<std::uint64_t>(layout.count)));
    if (dataType() != DT_UNDEFINED) params->addChild("dataType", Variant(formatDataTypeName(dataType())));
    // Finds out first whether a role is known, so that a model with none gets no empty channels
    // element.
    bool anyRole = false;
    for (ChannelRole role : kRoles) anyRole = anyRole || layout.has(role);
    if (anyRole) {
        DocNode* channels = params->addChild("channels");
        for (int r = 0; r < 4; ++r)
            if (layout.has(kRoles[r]))
                channels->addChild(kRoleElements[r], Variant(static_cast<std::int64_t>(layout.role(kRoles[r]))));
    }
    asset_container::writeBands(*params->addChild("bands"), names);
    // Saving leaves the packages where they are and records their paths relative to the target's
    // folder, not to the folder of the current container.
    const std::vector<std::string> packages = tiles();
    if (!packages.empty()) {
        DocNode* list = root->addChild("tiles");
        for (const std::string& tile : packages)
            list->addChild("tile")->setAttribute("path", filesystem::relativePath(tile, folder, true));
    }
    root->addChild("transform", Variant(matrixText(matrix())));
    asset_container::writeMeta(*root, meta());

    // The document goes to a temporary file that replaces the target only once the archive is
    // closed, so a failed write leaves the previous container in place. The temporary is
    // registered for removal before it is opened and released after the replacement.
    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(temporary);
    writer.addFile("doc.xml", writeXml(*root), true);
    writer.close();
    asset_container::replaceFile(target, temporary);
    cleanup.clear();
    // Path and modified flag change only when the callback runs; until then the model still refers
    // to its old container. The captured shared pointer keeps the model alive for it.
    const std::shared_ptr<TiledModel> self = sharedAs<TiledModel>();
    SaveCommit::runAfterCommit([self, target]() {
        self->setPath(target);
        self->setModified(false, 0);
    });
}

std::shared_ptr<Asset> TiledModel::copy(const std::shared_ptr<Frame>& target, key_t key,
                                        const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<TiledModel> copied;
    // Throwing inside the callback stops the copy before the frame receives a model. This covers
    // an empty container path as well as a package that couldn't be copied.
    asset_container::copyIntoNewFolder(*target, "tiled_model", [&](const std::string& container) {
        if (!container.empty()) copied = cloneWithFiles(container, progress);
        if (!copied) throw null_tiled_model();
    });
    if (key == kNoKey)
        target->setTiledModel(copied);
    else
        target->setTiledModelByKey(key, copied);
    progress.progress(100);
    return copied;
}

std::shared_ptr<TiledModel> TiledModel::cloneWithFiles(const std::string& containerPath,
                                                       const ProgressCallback& progress) {
    auto copied = std::make_shared<TiledModel>();
    copied->copyMetaFrom(*this);
    copied->setCrs(crs());
    copied->setMatrix(matrix());
    copied->setBands(bands());
    copied->setDataType(dataType());
    const std::string folder = filesystem::parentPath(containerPath);
    const std::vector<std::string> sources = tiles();
    // Progress is shared out by file size: packages of 30 and 70 bytes cover 0 to 30 and 30 to 100
    // percent. A package whose size can't be read counts as 0.
    std::vector<double> sizes;
    double total = 0;
    for (const std::string& tile : sources) {
        FileInfo info;
        sizes.push_back(filesystem::fileInfo(tile, info) ? static_cast<double>(info.size) : 0.0);
        total += sizes.back();
    }
    filesystem::RemovalList cleanup;
    double done = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // With a total of 0 each package spans the whole range, which avoids a division by zero.
        const double from = total > 0 ? done * 100 / total : 0;
        const double to = total > 0 ? (done + sizes[i]) * 100 / total : 100;
        // Packages of equal names from different folders must not overwrite each other.
        const std::string destination = filesystem::uniqueFileName(folder, filesystem::fileName(sources[i]));
        // Registered before the copy starts, so that an early return also covers a partly written
        // file, along with the packages copied before it.
        cleanup.addFile(destination);
        ProgressAdaptor part(progress, from, to);
        if (!filesystem::copyFile(sources[i], destination, part)) return nullptr;
        copied->addTile(destination);
        progress.progress(to);
        done += sizes[i];
    }
    // Only the packages have been written at this point; the container path is merely recorded,
    // and its document has to be saved separately. Clearing the list then keeps the copied
    // packages.
    copied->setPath(containerPath);
    cleanup.clear();
    return copied;
}

bbox3<double> TiledModel::boundingBox(const matrix4x4<double>& toCrs, const matrix4x4<double>& tileTransform) {
    return boundingBox(CrsTransformer(toCrs), tileTransform);
}

bbox3<double> TiledModel::boundingBox(const CrsTransformer& transformer, const matrix4x4<double>& tileTransform) {
    const std::unique_ptr<TiledModelReader> reader = makeTiledModelReader();
    reader->open(sharedAs<TiledModel>());
    return reader->boundingBox(transformer, tileTransform);
}

void TiledModel::samplePoints(std::vector<vector3<double>>& points, const matrix4x4<double>& p,
                              const matrix4x4<double>& tileTransform) {
    const std::unique_ptr<TiledModelReader> reader = makeTiledModelReader();
    reader->open(sharedAs<TiledModel>());
    reader->samplePoints(points, tileTransform);
    for (vector3<double>& point : points) {
        // p acts on column vectors and its last row gives the divisor, so projective matrices work
        // too. With a last row of (0, 0, 0, 1) w is 1 and the division changes nothing.
        const double w = p(3, 0) * point.x + p(3, 1) * point.y + p(3, 2) * point.z + p(3, 3);
        point = vector3<double>((p(0, 0) * point.x + p(0, 1) * point.y + p(0, 2) * point.z + p(0, 3)) / w,
                                (p(1, 0) * point.x + p(1, 1) * point.y + p(1, 2) * point.z + p(1, 3)) / w,
                                (p(2, 0) * point.x + p(2, 1) * point.y + p(2, 2) * point.z + p(2, 3)) / w);
    }
}

MetaData TiledModel::upgradedMeta() const {
    static const char* const renames[][2] = {
        {"tiled_model/tile_size", "BuildTiledModel/tile_size"},
        {"tiled_model/face_count", "BuildTiledModel/face_count"},
        {"tiled_model/nlevels", "BuildTiledModel/nlevels"},
        {"tiled_model/nnodes", "BuildTiledModel/nnodes"},
        {"tiled_model/resolution", "BuildTiledModel/resolution"},
        {"tiled_model/ghosting_filter", "BuildTiledModel/ghosting_filter"},
        {"tiled_model/duration", "BuildTiledModel/duration"},
    };
    // The changes go into a copy, so the model's stored metadata keeps its old keys.
    MetaData result = meta();
    for (const auto& rename : renames) {
        // An absent key is skipped so that no empty entry appears under the new name. A present
        // one replaces whatever the new name held.
        if (!result.contains(rename[0])) continue;
        result.setValue(rename[1], result.value(rename[0]));
        result.remove(rename[0]);
    }
    const std::string source = result.value("tiled_model/source_data");
    if (!source.empty()) {
        const int legacy = parseIntOrBool(source);
        // Indexed by the old value: 0 becomes 1, 1 becomes 2 and 2 becomes 6. Other numbers set
        // nothing.
        static const int current[] = {1, 2, 6};
        if (legacy >= 0 && legacy <= 2) result.setValue("BuildTiledModel/source_data", std::to_string(current[legacy]));
    }
    return result;
}

std::uint64_t TiledModel::dataSize() const {
    // Starting at 1 means the size is never 0: packages of 10 and 20 bytes give 31. A package
    // whose information can't be read adds nothing.
    std::uint64_t total = 1;
    for (const std::string& tile : tiles()) {
        FileInfo info;
        if (filesystem::fileInfo(tile, info)) total += static_cast<std::uint64_t>(info.size);
    }
    return total;
}

std::set<std::string> TiledModel::files() const {
    std::set<std::string> result;
    const std::string container = path();
    // A model without a container has an empty path, which must not be listed as a file. The set
    // holds a package once even if it was added twice.
    if (!container.empty()) result.insert(container);
    for (const std::string& tile : tiles()) result.insert(tile);
    return result;
}
