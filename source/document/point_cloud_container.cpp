// The container of a point cloud, dense_cloud.zip: a doc.xml naming the octree files beside it, the
// statistics, transform, coordinate system, bands, colour and metadata. Stores go through the save commit:
// the pending edits are written into new octree files that replace the old ones only when the whole save
// commits, and the history is cleared then.

#include <cstdio>
#include <fstream>
#include <locale>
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
#include "core/utf8_fstream.h"
#include "core/variant.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/point_cloud_cmd.h"
#include "document/save_commit.h"
#include "image/metadata/project_info.h"

namespace {

int dataTypeOfName(const std::string& name) {
    DataType type;
    parseDataTypeName(name, type);
    return type;
}

// The mask keeps one byte, so callers can pass a shifted word without trimming it, and the result
// fits the three-character buffer: two digits and the terminator.
std::string hexByte(std::uint32_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFFu);
    return text;
}

// "#aarrggbb" of a colour held as 0xAABBGGRR.
std::string colorText(std::uint32_t color) {
    // Red sits in the lowest byte and blue in the third, so the bytes are picked out of order:
    // 0xFF332211 becomes "#ff112233".
    return "#" + hexByte(color >> 24) + hexByte(color) + hexByte(color >> 8) + hexByte(color >> 16);
}

// Inverse of colorText, also taking the short "#rrggbb" form as opaque: "#112233" gives
// 0xFF332211. Text of another shape gives 0, which is also the value of fully transparent black.
std::uint32_t parseColor(const std::string& text) {
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return 0;
    // Checking every digit first keeps std::stoul from throwing on bad text, and from accepting a
    // sign, a blank or an "0x" prefix that it would otherwise let through.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
    const std::uint32_t a = text.size() == 9 ? (v >> 24) & 0xFF : 0xFF;
    const std::uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
    return (a << 24) | (b << 16) | (g << 8) | r;
}

std::string matrixText(const matrix4x4<double>& m) {
    std::ostringstream out;
    // The classic locale keeps the decimal point a point whatever the user's settings, and 17
    // significant digits let every finite double come back unchanged from parseMatrix.
    out.imbue(std::locale::classic());
    out.precision(17);
    for (int i = 0; i < 16; ++i) out << (i ? " " : "") << m.m[i];
    return out.str();
}

// Accepts exactly sixteen numbers: a missing one fails in the loop, a trailing token fails at the
// end. On failure m may already be partly overwritten, so callers must not use it.
bool parseMatrix(const std::string& text, matrix4x4<double>& m) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (double& value : m.m)
        if (!(in >> value)) return false;
    std::string rest;
    return !(in >> rest);
}

// Element names of the attribute flags. The order must match the pointers in flagOf, and the loops
// in writeStatistics and readStatistics run over the same eleven entries, so a new flag has to be
// added in all these places.
const char* const kFlagNames[] = {"hasPointColors",     "hasPointNormals",     "hasPointIntensity",
                                  "hasPointConfidence", "hasPointReturnIndex", "hasPointReturnCount",
                                  "hasPointScanAngle",  "hasPointSourceId",    "hasPointTimestamp",
                                  "hasPointRowIndex",   "hasPointColumnIndex"};

bool* flagOf(PointCloudStatistics& s, int i) {
    // The array is rebuilt on every call because its pointers refer to the particular s passed in;
    // a static one would stay tied to the first object.
    bool* const flags[] = {&s.hasPointColors,      &s.hasPointNormals,     &s.hasPointIntensity, &s.hasPointConfidence,
                           &s.hasPointReturnIndex, &s.hasPointReturnCount, &s.hasPointScanAngle, &s.hasPointSourceId,
                           &s.hasPointTimestamp,   &s.hasPointRowIndex,    &s.hasPointColumnIndex};
    return flags[i];
}

// Takes the statistics by value because flagOf needs a mutable object. With a zero total nothing
// is written, and readStatistics then leaves its defaults in place.
void writeStatistics(DocNode& tile, PointCloudStatistics s) {
    if (s.totalCount == 0) return;
    tile.addChild("totalCount", Variant(static_cast<unsigned long long>(s.totalCount)));
    tile.addChild("validCount", Variant(static_cast<unsigned long long>(s.validCount)));
    for (int c = 0; c < 128; ++c) {
        // Classes without points are left out to keep the document short; the reader starts from a
        // fresh object, so a missing entry simply keeps its initial count.
        if (s.classCounts[static_cast<std::size_t>(c)] == 0) continue;
        DocNode* count = tile.addChild("pointCount", Variant(static_cast<unsigned long long>(s.classCounts[c])));
        count->setAttribute("class", std::to_string(c));
    }
    if (s.coordinatePrecision != 0) tile.addChild("coordinatePrecision", Variant(s.coordinatePrecision));
    for (int i = 0; i < 11; ++i) tile.addChild(kFlagNames[i], Variant(*flagOf(s, i)));
}

PointCloudStatistics readStatistics(const DocNode& tile) {
    PointCloudStatistics s;
    for (const DocNode* child : tile.children()) {
        const std::string& name = child->name();
        if (name == "totalCount") {
            s.totalCount = Variant(child->text()).toUInt64();
        } else if (name == "validCount") {
            s.validCount = Variant(child->text()).toUInt64();
        } else if (name == "pointCount") {
            if (!child->hasAttribute("class")) continue;
            const long long c = Variant(child->attribute("class")).toInt64();
            // The class number comes from the document and is used as an index, so anything
            // outside 0-127 is dropped before it can reach past the counts.
            if (c < 0 || c > 127) continue;
            s.classCounts[static_cast<std::size_t>(c)] = Variant(child->text()).toUInt64();
        } else if (name == "coordinatePrecision") {
            s.coordinatePrecision = Variant(child->text()).toDouble();
        } else {
            // Any other element is compared with the flag names; one that matches none is ignored,
            // so additional elements do not make the document unreadable.
            for (int i = 0; i < 11; ++i)
                if (name == kFlagNames[i]) *flagOf(s, i) = isTrueString(child->text());
        }
    }
    // Counts read from a document are taken as current, without waiting for a pass over the
    // points.
    s.valid = true;
    return s;
}

// The file a copy of `source` takes in `folder`: its own name there, or a free variant of it when that
// name is taken (the source itself included), so that two assets never share one octree file.
std::string freeTilePath(const std::string& folder, const std::string& name) {
    const std::string wanted = folder + "/" + name;
    if (!filesystem::isReadable(wanted)) return wanted;
    return filesystem::uniqueFileName(folder, name);
}

}  // namespace

// ---- Loading.

void PointCloud::load(const ProgressCallback&) {
    // Checked once without the lock for the common case and again under it, since another thread
    // may have finished loading while this one waited.
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    SuspendedNotifications quiet(*this);
    loadFrom(path());
    // Set only after loadFrom returns: if that throws, the cloud stays unloaded and a later call
    // tries again.
    setLoaded(true);
    // The cloud now equals its file, so any mark left by the setters in loadFrom is cleared. The
    // qualified call goes straight to the base class version, past any override.
    Asset::setModified(false, 0);
}

void PointCloud::loadFrom(const std::string& container) {
    SuspendedNotifications quiet(*this);
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "dense_cloud", "Invalid point cloud document");
    // Everything is read before anything is installed: a document refused halfway leaves the cloud as it was.
    std::vector<std::shared_ptr<Tile>> tiles;
    // The optionals tell "absent from the document" from "present with a default value"; an absent
    // element leaves the member as it is.
    std::optional<PointCloudStatistics> stats;
    if (const DocNode* list = root->findChild("tiles")) {
        for (const DocNode* node : list->findChildren("tile")) {
            auto tile = std::make_shared<Tile>();
            // Just the path is recorded here; the octree file itself is not opened while the
            // document is read.
            tile->path = asset_container::resolveInFolder(node->attribute("path"), container);
            tiles.push_back(tile);
            // writeCloudDocument repeats the same figures, those of the whole cloud, under every
            // tile, so the last one read stands for all and nothing is summed.
            stats = readStatistics(*node);
        }
    }
    std::optional<matrix4x4<double>> transform;
    if (const DocNode* node = root->findChild("transform")) {
        matrix4x4<double> m;
        if (!parseMatrix(node->text(), m)) throw std::runtime_error("Invalid transform matrix");
        transform = m;
    }
    std::optional<CoordinateSystem> crs;
    std::optional<int> dataType;
    std::optional<std::vector<std::string>> bands;
    std::optional<std::uint32_t> color;
    if (const DocNode* params = root->findChild("params")) {
        if (const DocNode* node = params->findChild("crs")) crs = CoordinateSystem(node->text());
        if (const DocNode* node = params->findChild("dataType")) dataType = dataTypeOfName(node->text());
        if (const DocNode* node = params->findChild("bands")) bands = asset_container::readBands(*node);
        if (const DocNode* node = params->findChild("color")) color = parseColor(node->text());
    }
    {
        // The two locks are taken one after the other, never nested, so no lock order arises
        // between mutex() and viewMutex_.
        std::lock_guard<std::mutex> lock(mutex());
        tiles_ = tiles;
        if (stats) baseStatistics_ = statistics_ = *stats;
        if (crs) crs_ = *crs;
    }
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        if (transform) transform_ = *transform;
        if (bands) bands_ = *bands;
    }
    if (dataType) setDataType(*dataType);
    if (color) setColor(*color);
    if (const DocNode* node = root->findChild("meta")) setMeta(asset_container::readMeta(*node));
}

// ---- Writing.

namespace {

void writeCloudDocument(PointCloud& cloud, const std::string& path, const PointCloudStatistics& stats) {
    const std::string folder = filesystem::parentPath(path);
    filesystem::createDirectory(folder);
    // The result of createDirectory is not consulted; what counts is that the folder exists
    // afterwards, whether it was just made or was there already.
    if (!filesystem::isDirectory(folder)) throw file_io_error("Can't create directory: " + folder);
    auto root = makeDocNode("dense_cloud");
    root->setAttribute("version", "1.2.0");
    const auto tiles = cloud.tilesCopy();
    if (!tiles.empty()) {
        DocNode* list = root->addChild("tiles");
        for (const auto& tile : tiles) {
            DocNode* node = list->addChild("tile");
            // Paths are stored relative to the container's folder, matching resolveInFolder on
            // loading, so the folder can be moved as a whole.
            node->setAttribute("path", filesystem::relativePath(tile->path, folder, true));
            writeStatistics(*node, stats);
        }
    }
    const matrix4x4<double> m = cloud.transform();
    // Identity is left out, so a document without this element means no transform was set.
    if (m != matrix4x4<double>::identity()) root->addChild("transform", Variant(matrixText(m)));
    DocNode* params = root->addChild("params");
    const CoordinateSystem crs = cloud.crs();
    if (crs.isValid()) params->addChild("crs", Variant(crs.wkt(true)));
    params->addChild("dataType", Variant(formatDataTypeName(static_cast<DataType>(cloud.dataType()))));
    asset_container::writeBands(*params->addChild("bands"), cloud.bands());
    if (cloud.hasColor()) params->addChild("color", Variant(colorText(cloud.color())));
    asset_container::writeMeta(*root, cloud.meta());
    const std::string temporary = SaveCommit::temporaryPath(path);
    filesystem::RemovalList cleanup;
    // The temporary is listed for removal before it is opened, so a failure anywhere up to the
    // replace does not leave it behind; the list is cleared once SaveCommit has taken the file
    // over.
    cleanup.addFile(temporary);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(temporary);
    if (!writer.addFile("doc.xml", writeXml(*root), true)) throw file_io_error("Can't pack file: doc.xml in " + temporary);
    writer.close();
    SaveCommit::replace(path, temporary);
    cleanup.clear();
}

// Prefers the current counts and falls back to the base ones while the current ones are still
// waiting to be recomputed.
PointCloudStatistics documentStatistics(const PointCloud& cloud) {
    return cloud.statisticsValid() ? cloud.statisticsCopy() : cloud.baseStatisticsCopy();
}

}  // namespace

// Writes the document alone: octree files are not touched and pending commands are not applied.
void PointCloud::writeDocument(const std::string& target) { writeCloudDocument(*this, target, documentStatistics(*this)); }

void PointCloud::storeAs(const std::string& target, const ProgressCallback& progress) {
    // A stored cloud that was never read holds no tiles yet: writing it would drop them.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    if (!isModified() && target == path()) return;
    const std::shared_ptr<PointCloud> self = sharedAs<PointCloud>();
    // Outside a project save the store still commits as one: nothing is renamed until everything is written.
    std::optional<SaveCommit> local;
    // Inside a running save the store joins that commit and leaves committing to its owner.
    // Otherwise it opens its own, which is committed on the last line and is simply destroyed if
    // something throws before that.
    if (!SaveCommit::current()) {
        const std::shared_ptr<Chunk> owner = chunk();
        local.emplace(owner ? owner->projectFolder() : std::string());
    }
    // For a new place the octree files are copied first and the cloud switched to the copies, so
    // the commands below are written into those and the old container keeps its points.
    if (target != path()) {
        const std::shared_ptr<PointCloud> copied = copyTo(target, progress);
        if (!copied) throw null_point_cloud();
        std::vector<std::shared_ptr<Tile>> moved;
        // The new tiles carry a path alone, without bytes or an opened store, so points are read
        // from the copied files from here on.
        for (const auto& tile : copied->tilesCopy()) moved.push_back(std::make_shared<Tile>(Tile{tile->path, {}, nullptr}));
        {
            std::lock_guard<std::mutex> lock(mutex());
            // The swap leaves the old tiles in moved, which outlives the lock, so they are
            // released after the mutex is free.
            tiles_.swap(moved);
        }
        setPath(target);
    }
    thread_->hold();
    std::vector<PointCloudCmdPtr> applied;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Snapshot of the history as it stands before writing; the callback after the commit
        // compares it with the history of that moment.
        applied = undoBuffer_;
    }
    const std::vector<PointCloudCmdPtr> commands = activeCommands();
    // With commands to write, the base counts are the starting point and applyCommands receives
    // them to update. Without any, the points do not change and the best known figures go into the
    // document.
    PointCloudStatistics stats = commands.empty() ? documentStatistics(*this) : baseStatisticsCopy();
    try {
        if (!commands.empty()) applyCommands(self, commands, progress, &stats);
        {
            SuspendedNotifications quiet(*this);
            stampSaveInfo(*this);
        }
        writeCloudDocument(*this, target, stats);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex());
        scheduleStatistics();
        throw;
    }
    {
        // The hold only keeps passes away from the store while it is rewritten; a save that never commits
        // must not leave the worker held.
        std::lock_guard<std::mutex> lock(mutex());
        scheduleStatistics();
    }
    // The callback may run long after this call, when an enclosing save commits, so it must not
    // keep the cloud alive. The captured commands do stay alive, so the pointer comparison cannot
    // be fooled by a reused address.
    std::weak_ptr<PointCloud> weak = self;
    SaveCommit::runAfterCommit([weak, applied] {
        const auto cloud = weak.lock();
        if (!cloud) return;
        bool settled;
        {
            std::lock_guard<std::mutex> lock(cloud->mutex());
            auto& undo = cloud->undoBuffer_;
            // Commands are compared by pointer. With A and B written, a history of A, B, C starts
            // with them, so C stays pending; a history of just A is shorter than what was written
            // and fails the test.
            const bool prefix = undo.size() >= applied.size() && std::equal(applied.begin(), applied.end(), undo.begin());
            // The written commands are in the store now; a command undone meanwhile can no longer be
            // taken back, so the whole history goes then.
            if (prefix) {
                undo.erase(undo.begin(), undo.begin() + static_cast<std::ptrdiff_t>(applied.size()));
                if (undo.empty()) cloud->redoBuffer_.clear();
            } else {
                undo.clear();
                cloud->redoBuffer_.clear();
            }
            settled = undo.empty();
            cloud->statistics_ = cloud->baseStatistics_;
            // Counts are valid only if no command is left; with some still pending they have to be
            // worked out again.
            cloud->statistics_.valid = settled;
            cloud->scheduleStatistics();
        }
        // Sent after the lock is released, because a listener may call back into methods that take
        // the same mutex, such as copyTo. The modified mark goes only when no edit is left to
        // save.
        cloud->notifyChanged(0);
        if (settled) cloud->Asset::setModified(false, 0);
    });
    if (local) local->commit();
}

void PointCloud::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    // The helper supplies the target path and storeAs does the work, so the cloud may end up at a
    // path other than its present one.
    asset_container::storeContainer(*owner, path(), "dense_cloud", "Can't create point cloud folder",
                                    [&](const std::string& target) { storeAs(target, quietProgress()); });
}

// ---- Copies.

std::shared_ptr<PointCloud> PointCloud::copyTo(const std::string& target, const ProgressCallback& progress) {
    // An unread cloud has no tiles yet, and the copy would come out empty.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    auto copied = std::make_shared<PointCloud>();
    copied->copyAppearance(*this);
    copied->crs_ = crs();
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        copied->transform_ = transform_;
        copied->bands_ = bands_;
    }
    copied->setDataType(dataType());
    {
        std::lock_guard<std::mutex> lock(mutex());
        copied->statistics_ = statistics_;
        copied->baseStatistics_ = baseStatistics_;
        // Commands are cloned rather than shared, so the two clouds have separate histories. The
        // copy itself needs no lock, as no other thread can see it yet.
        for (const auto& cmd : undoBuffer_) copied->undoBuffer_.push_back(cmd->clone());
        for (const auto& cmd : redoBuffer_) copied->redoBuffer_.push_back(cmd->clone());
    }
    // At a new path the octree files get written below but no document does, so the copy counts as
    // modified until it is stored.
    copied->Asset::setModified(isModified() || target != path(), 0);
    if (target == path()) copied->setLoaded(isLoaded());
    copied->setPath(target);

    const auto sources = tilesCopy();
    std::vector<double> weights;
    double total = 0;
    // Progress is shared out by bytes: tiles of 300 and 100 bytes get 0-75 and 75-100 percent. A
    // file whose size can't be read weighs nothing.
    for (const auto& tile : sources) {
        double weight = 0;
        if (!tile->path.empty()) {
            FileInfo info;
            weight = filesystem::fileInfo(tile->path, info) ? static_cast<double>(info.size) : 0;
        } else if (!tile->data.empty()) {
            weight = static_cast<double>(tile->data.size());
        } else if (tile->memory) {
            weight = static_cast<double>(tile->memory->byteSize());
        }
        weights.push_back(weight);
        total += weight;
    }
    const std::string folder = target.empty() ? std::string() : filesystem::parentPath(target);
    if (!folder.empty()) filesystem::createDirectory(folder);
    filesystem::RemovalList rollback;
    double done = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const PointCloud::Tile& source = *sources[i];
        const double from = total > 0 ? done * 100 / total : 0;
        done += weights[i];
        const double to = total > 0 ? done * 100 / total : 100;
        ProgressAdaptor share(progress, from, to);
        auto tile = std::make_shared<Tile>();
        if (!folder.empty())
            tile->path = freeTilePath(folder, source.path.empty() ? "dense_cloud.oc3" : filesystem::fileName(source.path));
        // The source is a file, packed bytes or an opened store, tried in that order. Each goes to
        // a file when there is a target folder and into memory when the target is empty.
        if (!source.path.empty()) {
            if (tile->path.empty()) {
                tile->data = readFileToString(source.path);
            } else {
                // Listed before the copy starts, so a half-written file is covered too. On any
                // early return or exception, files of earlier tiles are still on the list as well.
                rollback.addFile(tile->path);
                if (!filesystem::copyFile(source.path, tile->path, share)) return nullptr;
            }
        } else if (!source.data.empty() && !tile->path.empty()) {
            rollback.addFile(tile->path);
            try {
                writeFileSynced(tile->path, source.data);
            } catch (const file_io_error&) {
                return nullptr;
            }
        } else if (!source.data.empty()) {
            tile->data = source.data;
        } else {
            // The store is opened through a separate Tile object, so fields changed on it do not
            // show up in the source's tile.
            auto sourceTile = std::make_shared<Tile>(source);
            const auto reader = PointCloudEditor::openTile(sourceTile, true);
            if (!tile->path.empty()) {
                rollback.addFile(tile->path);
                std::ofstream out(tile->path, std::ios::binary | std::ios::trunc);
                if (!out || !pointCloudStoreBackend()->exportOC3(*reader, out, share)) return nullptr;
                // Closing flushes the last buffered bytes, so a full disk may show only now; the
                // stream is therefore tested again after it.
                out.close();
                if (!out) return nullptr;
            } else {
                std::ostringstream out(std::ios::binary);
                if (!pointCloudStoreBackend()->exportOC3(*reader, out, share) || !out) return nullptr;
                tile->data = out.str();
            }
        }
        copied->tiles_.push_back(tile);
        share.progress(100);
    }
    // Scheduled after the loop, when the copy has all its tiles for the pass to count.
    if (!copied->statistics_.valid) copied->scheduleStatistics();
    rollback.clear();
    return copied;
}

std::shared_ptr<Asset> PointCloud::copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<PointCloud> copied;
    asset_container::copyIntoNewFolder(*target, "dense_cloud", [&](const std::string& container) {
        copied = copyTo(container, progress);
        // Turns the null result into an exception, so that copyIntoNewFolder is left by a throw
        // and the frame never receives a null cloud.
        if (!copied) throw null_point_cloud();
    });
    // The frame gets the copy only after all files are in place; without a key it goes through
    // setPointCloud, otherwise under the key given.
    if (key == kNoKey)
        target->setPointCloud(copied);
    else
        target->setPointCloudByKey(key, copied);
    progress.progress(100);
    return copied;
}
