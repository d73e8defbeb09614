/*
 * Keeps a sensor path's positions, statistics, mask and selection, and moves them between memory
 * and a zip container. load() reads only doc.xml and notes where the points member lies;
 * positions() reads the points later, so load() must run before a stored trajectory yields them.
 * Position data and index sets are immutable once installed: an edit copies, changes the copy and
 * installs it through setPositions(), setMask() or setSelection(), which swap the pointer under
 * mutex(). Undoable mask edits pass through execute() as commands holding both masks. Saving
 * writes a temporary container, swaps it in, and leaves the change of path and flags to
 * SaveCommit.
 */
#include "document/trajectory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/matrix_ops.h"
#include "crs/crs_transformer.h"
#include "document/asset_base.h"
#include "document/asset_container.h"
#include "document/asset_ply.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/placement.h"
#include "document/save_commit.h"
#include "geom/value_text.h"
#include "image/metadata/project_info.h"

// One signal serves all trajectories, so a receiver tells them apart by the pointer it is given.
sigslot::signal<Trajectory*> Trajectory::selectionChanged;

namespace {

using IndexSet = Trajectory::IndexSet;
using IndexSetPtr = Trajectory::IndexSetPtr;

IndexSetPtr shared(IndexSet&& set) {
    return std::make_shared<const IndexSet>(std::move(set));
}

// A range is half-open, so index 7 becomes [7, 8). The largest unsigned long has no successor, its
// index + 1 would wrap to 0, and it therefore yields an empty set.
IndexSet single(unsigned long index) {
    IndexSet set;
    if (index != std::numeric_limits<unsigned long>::max()) set.add(index, index + 1);
    return set;
}

}  // namespace

// ---- Commands.

TrajectoryCmd::TrajectoryCmd(const std::shared_ptr<Trajectory>& trajectory, int kind, MaskPtr oldMask, MaskPtr newMask)
    : trajectory_(trajectory), kind_(kind), oldMask_(std::move(oldMask)), newMask_(std::move(newMask)) {}

// The trajectory holds its commands in the undo and redo stacks, so the command keeps only a weak
// pointer back; a strong one would form a cycle that never frees either. The whole recorded mask
// is installed, nothing is recomputed.
void TrajectoryCmd::apply() {
    if (const auto trajectory = trajectory_.lock()) trajectory->setMask(newMask_);
}

void TrajectoryCmd::revert() {
    if (const auto trajectory = trajectory_.lock()) trajectory->setMask(oldMask_);
}

// ---- The asset.

Trajectory::Trajectory() : Asset(object_type::Trajectory) {
    data_ = std::make_shared<const TrajectoryData>();
    color_ = defaultColor();
    hasColor_ = true;
    setLoaded(true);
    setModified(true, 0);
}

// The delegated constructor leaves an empty in-memory data set and marks the asset loaded and
// modified; both flags are taken back here so that load() does its work and a fresh handle does
// not look edited.
Trajectory::Trajectory(const std::string& path) : Trajectory() {
    setPath(path);
    setLoaded(false);
    setModified(false, 0);
}

Trajectory::~Trajectory() = default;

void Trajectory::markAndNotify() {
    setModified(true, 0);
    notifyChanged(0);
}

// Copies the pointer, member size, offset and state under one lock, so the four always belong
// together even while another thread installs new positions.
Trajectory::DataHandle Trajectory::dataHandle() const {
    std::lock_guard<std::mutex> lock(mutex());
    return {data_, pointsSize_, pointsOffset_, dataState_};
}

// Checks the state, then checks it again under a pooled mutex, so that threads arriving together
// read the file once. The pool key differs from the one load() uses. mutex() itself is not held
// during the read, so getters such as mask() do not wait for the file.
Trajectory::DataPtr Trajectory::positions() {
    DataHandle handle = dataHandle();
    if (handle.dataState != OnDisk) return handle.data;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(reinterpret_cast<const char*>(this) + 16));
    handle = dataHandle();
    if (handle.dataState != OnDisk) return handle.data;
    const DataPtr read = loadPositions(handle.pointsSize, handle.pointsOffset, quietProgress());
    setLoadedPositions(read);
    return read;
}

void Trajectory::setLoadedPositions(const DataPtr& data) {
    std::lock_guard<std::mutex> lock(mutex());
    // Positions installed by setPositions() while the file was being read win: the state is then
    // InMemory and the data just read must not replace them.
    if (dataState_ != OnDisk) return;
    data_ = data;
    dataState_ = Loaded;
}

// Installs new positions; null becomes an empty set. The state InMemory tells saveAs() that the
// container does not hold this data yet.
void Trajectory::setPositions(const DataPtr& data) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        data_ = data ? data : std::make_shared<const TrajectoryData>();
        // Size and offset describe the member in the old container, which no longer matches the
        // data.
        pointsSize_ = pointsOffset_ = 0;
        dataState_ = InMemory;
    }
    // Must run after the lock is released: updateStatistics() calls positions(), which takes the
    // same non-recursive mutex. The statistics are refreshed before the notification so that
    // listeners read current values.
    updateStatistics();
    markAndNotify();
}

void Trajectory::clear() {
    setPositions(std::make_shared<const TrajectoryData>());
}

void Trajectory::addTimeOffset(double seconds) {
    if (seconds == 0.0) return;
    const DataPtr current = positions();
    if (!current) return;
    // The installed data is const and may be shared with readers that took it earlier, so the
    // shift is made on a copy.
    auto shifted = std::make_shared<TrajectoryData>(*current);
    for (TrajectoryPosition& p : shifted->positions) p.time += seconds;
    setPositions(shifted);
}

void Trajectory::sortPositions() {
    const DataPtr current = positions();
    // Leaving early on sorted data also keeps the trajectory from being marked modified for
    // nothing.
    if (!current || current->isSortedByTime()) return;
    auto sorted = std::make_shared<TrajectoryData>(*current);
    sorted->sortByTime();
    setPositions(sorted);
}

// The matrix is applied to the other trajectory's positions only; this one's stay as they are. A
// missing or empty other leaves this trajectory untouched and unmodified.
void Trajectory::merge(const std::shared_ptr<Trajectory>& other, const matrix4x4<double>& matrix) {
    if (!other) return;
    const DataPtr appended = other->positions();
    if (!appended || appended->positions.empty()) return;
    const DataPtr current = positions();
    auto merged = current ? std::make_shared<TrajectoryData>(*current) : std::make_shared<TrajectoryData>();
    merged->append(*appended, matrix);
    merged->sortByTime();
    setPositions(merged);
}

// Reads the positions from the container if they are still on disk. load() fills the same fields
// from doc.xml instead, which avoids that read.
void Trajectory::updateStatistics() {
    const DataPtr current = positions();
    if (!current || current->positions.empty()) {
        pointCount_ = 0;
        minTime_ = maxTime_ = 0.0;
        hasRotation_ = false;
        return;
    }
    pointCount_ = static_cast<std::int64_t>(current->positions.size());
    hasRotation_ = current->hasRotation;
    // The first and last entries are taken as the time limits, which relies on the positions being
    // in time order. Times 3, 5, 9 give 3 and 9.
    minTime_ = current->positions.front().time;
    maxTime_ = current->positions.back().time;
}

matrix4x4<double> Trajectory::transform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return transform_;
}

void Trajectory::setTransform(const matrix4x4<double>& matrix) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        transform_ = matrix;
    }
    markAndNotify();
}

// The new matrix goes on the left, so it acts after the existing transform. Reading and writing
// are two separate locked steps, not one atomic update.
void Trajectory::applyTransform(const matrix4x4<double>& matrix) {
    setTransform(multiply(matrix, transform()));
}

// The trajectory's own transform is applied first, then that of its asset base. Without a base its
// own transform is the whole mapping.
matrix4x4<double> Trajectory::toChunk() const {
    const auto base = assetBase();
    return base ? multiply(base->toChunk(), transform()) : transform();
}

matrix4x4<double> Trajectory::toWorld() const {
    const auto base = assetBase();
    return base ? multiply(base->toWorld(), transform()) : transform();
}

CoordinateSystem Trajectory::crs() const {
    const auto base = assetBase();
    return base ? base->crs() : CoordinateSystem();
}

bbox3<double> Trajectory::extent(const matrix4x4<double>& matrix, const oriented_bbox3<double>& region) {
    const DataPtr current = positions();
    if (!current) return bbox3<double>();
    return current->boundingBox(CrsTransformer(matrix), region);
}

// A colour set on the asset base overrides the trajectory's own one, so setColor() has no visible
// effect here while the base has a colour.
std::uint32_t Trajectory::color() const {
    if (const auto base = assetBase(); base && base->hasColor()) return base->color();
    std::lock_guard<std::mutex> lock(mutex());
    return hasColor_ ? color_ : defaultColor();
}

void Trajectory::setColor(std::uint32_t color) {
    std::lock_guard<std::mutex> lock(mutex());
    color_ = color;
    hasColor_ = true;
}

std::uint32_t Trajectory::defaultColor() {
    return AssetBase::defaultColor(object_type::Trajectory);
}

void Trajectory::setDefaultColor(std::uint32_t color) {
    AssetBase::setDefaultColor(object_type::Trajectory, color);
}

// ---- Mask and selection.

Trajectory::IndexSetPtr Trajectory::mask() const {
    std::lock_guard<std::mutex> lock(mutex());
    return mask_;
}

// The set lists the positions that stay enabled. Replacing null by null is no change and neither
// marks nor notifies. The lock ends before markAndNotify(), so a listener may call mask() without
// deadlock.
void Trajectory::setMask(const IndexSetPtr& mask) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!mask && !mask_) return;
        mask_ = mask;
    }
    markAndNotify();
}

bool Trajectory::hasMask() const {
    return mask() != nullptr;
}

// With a mask installed, an index beyond the last position also counts as masked, since the set
// does not contain it.
bool Trajectory::isMasked(unsigned long index) const {
    const IndexSetPtr current = mask();
    return current && !current->contains(index);
}

Trajectory::IndexSetPtr Trajectory::selection() const {
    std::lock_guard<std::mutex> lock(mutex());
    return selection_;
}

// Null is the sole form of "nothing selected", which lets hasSelection() test just the pointer.
// The signal is emitted outside the lock so that receivers can read the selection back.
void Trajectory::setSelection(const IndexSetPtr& selection) {
    const IndexSetPtr installed = selection && !selection->empty() ? selection : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!installed && !selection_) return;
        selection_ = installed;
    }
    if (!flag()) selectionChanged.emit(this);
}

bool Trajectory::isSelected(unsigned long index) const {
    const IndexSetPtr current = selection();
    return current && current->contains(index);
}

bool Trajectory::hasSelection() const {
    return selection() != nullptr;
}

// Built from the stored count, so inverting a selection or starting a mask does not read the
// positions from disk.
Trajectory::IndexSet Trajectory::allPositions() const {
    IndexSet all;
    if (pointCount_ > 0) all.add(0, static_cast<unsigned long>(pointCount_));
    return all;
}

void Trajectory::setSelected(unsigned long index, bool selected) {
    const IndexSetPtr current = selection();
    if (!current) {
        if (selected) setSelection(shared(single(index)));
        return;
    }
    if (current->contains(index) == selected) return;
    IndexSet changed = *current;
    if (selected)
        changed.add(index, index + 1);
    else
        changed.subtract(single(index));
    setSelection(shared(std::move(changed)));
}

void Trajectory::clearSelection() {
    setSelection(nullptr);
}

// With 10 positions and [2, 5) selected, the result is [0, 2) and [5, 10). Inverting a full
// selection gives an empty set, which setSelection() turns into null.
void Trajectory::invertSelection() {
    IndexSet inverted = allPositions();
    if (const IndexSetPtr current = selection()) inverted.subtract(*current);
    setSelection(shared(std::move(inverted)));
}

// Projects each location with a perspective divide and gathers the indexes that fall into the
// shape, then combines them with the earlier selection by mode. A trajectory outside a chunk, or a
// shape of another kind, leaves the selection as it was.
void Trajectory::selectByShape(const matrix4x4<double>& p, const SelectionShape& shape, int mode) {
    if (shape.kind != SelectionShape::Rectangle && shape.kind != SelectionShape::Circle &&
        shape.kind != SelectionShape::FreeForm)
        return;
    if (!chunk()) return;
    const DataPtr current = positions();
    if (!current) return;
    if (shape.kind == SelectionShape::FreeForm && (shape.mask.width == 0 || shape.mask.height == 0)) return;
    if (shape.kind == SelectionShape::FreeForm && shape.mask.type != DT_UINT8) throw std::bad_cast();
    double x0 = shape.first.x, y0 = shape.first.y;
    double width = shape.second.x - shape.first.x, height = shape.second.y - shape.first.y;
    // The corners may be dragged in any direction. From (10, 40) to (30, 20) the height is -20, so
    // y0 moves to 20 and the height becomes 20, covering u in [10, 30) and v in [20, 40).
    if (width < 0) {
        x0 += width;
        width = -width;
    }
    if (height < 0) {
        y0 += height;
        height = -height;
    }
    // For a circle the first point is the centre and the second lies on the rim; squared distances
    // are compared, which saves the root.
    const double dx = shape.second.x - shape.first.x, dy = shape.second.y - shape.first.y;
    const double radius2 = dx * dx + dy * dy;
    IndexSet candidate;
    for (std::size_t i = 0; i < current->positions.size(); ++i) {
        const vector3<double>& l = current->positions[i].location;
        const double w = p(3, 0) * l.x + p(3, 1) * l.y + p(3, 2) * l.z + p(3, 3);
        const double depth = (p(2, 0) * l.x + p(2, 1) * l.y + p(2, 2) * l.z + p(2, 3)) / w;
        // Drops points outside the depth range -1 to 1. Written as a negated test so that a NaN
        // depth, as 0 / 0 gives when w is zero, is dropped too.
        if (!(depth >= -1 && depth <= 1)) continue;
        const double u = (p(0, 0) * l.x + p(0, 1) * l.y + p(0, 2) * l.z + p(0, 3)) / w;
        const double v = (p(1, 0) * l.x + p(1, 1) * l.y + p(1, 2) * l.z + p(1, 3)) / w;
        bool inside = false;
        if (shape.kind == SelectionShape::Rectangle) {
            inside = u - x0 >= 0 && u - x0 < width && v - y0 >= 0 && v - y0 < height;
        } else if (shape.kind == SelectionShape::Circle) {
            inside = (u - shape.first.x) * (u - shape.first.x) + (v - shape.first.y) * (v - shape.first.y) < radius2;
        } else if (u >= 0 && v >= 0 && u <= double(shape.mask.width) && v <= double(shape.mask.height)) {
            // The range test above comes first because converting a negative double to an unsigned
            // integer is undefined. Point (12.7, 3.2) reads column 12 of row 3, first channel. A
            // point exactly on the right or lower edge passes that test and is turned away by the
            // integer comparison.
            const auto column = static_cast<std::uint64_t>(u);
            const auto row = static_cast<std::uint64_t>(v);
            inside = column < shape.mask.width && row < shape.mask.height &&
                     static_cast<const std::uint8_t*>(shape.mask.rowAddress(row))[column * shape.mask.channels] != 0;
        }
        if (inside) candidate.add(i, i + 1);
    }
    const IndexSetPtr previous = selection();
    if (mode == 1) {
        if (previous) candidate.unite(*previous);
    } else if (mode == -1) {
        // Subtracting from no selection changes nothing, so no signal is emitted.
        if (!previous) return;
        IndexSet rest = *previous;
        rest.subtract(candidate);
        candidate = std::move(rest);
    }
    setSelection(shared(std::move(candidate)));
}

// Changes one position directly, without an undo command. An index already in the wanted state
// returns early; a position is in the set when enabled, hence the reversed comparison. With 5
// positions and no mask, masking index 2 installs [0, 2) and [3, 5).
void Trajectory::setMasked(unsigned long index, bool masked) {
    const IndexSetPtr current = mask();
    IndexSet changed;
    if (current) {
        const bool enabled = current->contains(index);
        if (enabled != masked) return;
        changed = *current;
        if (masked)
            changed.subtract(single(index));
        else
            changed.add(index, index + 1);
    } else {
        if (!masked) return;
        changed = allPositions();
        changed.subtract(single(index));
    }
    setMask(shared(std::move(changed)));
}

void Trajectory::maskSelectedPositions() {
    const IndexSetPtr picked = selection();
    if (!picked) return;
    const IndexSetPtr old = mask();
    // No mask means that all positions are enabled, so the subtraction starts from the full set.
    // With 10 positions, mask [0, 6) and selection [4, 8), the result is [0, 4).
    IndexSet result = old ? *old : allPositions();
    result.subtract(*picked);
    execute(
        std::make_shared<TrajectoryCmd>(sharedAs<Trajectory>(), TrajectoryCmd::Mask, old, shared(std::move(result))));
}

// Keeps enabled just what is both enabled and selected, by subtracting the complement of the
// selection. With 10 positions, mask [0, 6) and selection [4, 8), the complement is [0, 4) and [8,
// 10), which leaves [4, 6).
void Trajectory::cropMaskBySelection() {
    const IndexSetPtr picked = selection();
    if (!picked) return;
    const IndexSetPtr old = mask();
    IndexSet unpicked = allPositions();
    unpicked.subtract(*picked);
    IndexSet result = old ? *old : allPositions();
    result.subtract(unpicked);
    execute(
        std::make_shared<TrajectoryCmd>(sharedAs<Trajectory>(), TrajectoryCmd::Mask, old, shared(std::move(result))));
}

void Trajectory::unmaskSelectedPositions() {
    const IndexSetPtr picked = selection();
    if (!picked) return;
    const IndexSetPtr old = mask();
    // Without a mask nothing is masked, so the result stays null; the command still enters the
    // history. With mask [0, 6) and selection [4, 8) the union is [0, 8).
    IndexSetPtr result;
    if (old) {
        IndexSet united = *old;
        united.unite(*picked);
        result = shared(std::move(united));
    }
    execute(std::make_shared<TrajectoryCmd>(sharedAs<Trajectory>(), TrajectoryCmd::Unmask, old, result));
}

void Trajectory::resetMask() {
    execute(std::make_shared<TrajectoryCmd>(sharedAs<Trajectory>(), TrajectoryCmd::Reset, mask(), nullptr));
}

void Trajectory::createMask(const IndexSetPtr& newMask) {
    execute(std::make_shared<TrajectoryCmd>(sharedAs<Trajectory>(), TrajectoryCmd::Create, mask(), newMask));
}

// Applies the command before recording it. The redo stack is emptied because its commands hold
// masks computed from a state that this edit has replaced.
void Trajectory::execute(const CommandPtr& command) {
    command->apply();
    while (!redoStack_.empty()) redoStack_.pop_back();
    undoStack_.push_back(command);
    lastCommand_ = command;
}

// The command moves to the redo stack after its old mask is back; redo() does the reverse. Neither
// touches lastCommand_.
void Trajectory::undo() {
    if (undoStack_.empty()) return;
    const CommandPtr command = undoStack_.back();
    undoStack_.pop_back();
    command->revert();
    redoStack_.push_back(command);
}

void Trajectory::redo() {
    if (redoStack_.empty()) return;
    const CommandPtr command = redoStack_.back();
    redoStack_.pop_back();
    command->apply();
    undoStack_.push_back(command);
}

// Hands out the latest executed command once; a second call returns null until execute() runs
// again.
Trajectory::CommandPtr Trajectory::takeLastCommand() {
    CommandPtr result;
    result.swap(lastCommand_);
    return result;
}

Trajectory::CommandPtr Trajectory::undoTop() const {
    return undoStack_.empty() ? nullptr : undoStack_.back();
}

Trajectory::CommandPtr Trajectory::redoTop() const {
    return redoStack_.empty() ? nullptr : redoStack_.back();
}

void Trajectory::clearHistory() {
    undoStack_.clear();
    redoStack_.clear();
}

// ---- Container.

void Trajectory::load(const ProgressCallback&) {
    // Tested before and after taking the lock, so a thread that waited for another's load does not
    // read the container again.
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    const std::shared_ptr<Frame> owner = frame();
    const std::string container = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "trajectory", "Invalid document");
    // setMask() below marks the asset modified and notifies; listeners should not be told of edits
    // while the stored state is being filled in.
    SuspendedNotifications suspended(*this);
    if (const DocNode* points = root->findChild("points"); points && !points->attribute("path").empty()) {
        std::uint64_t size = 0, offset = 0;
        // Only the member's size and offset are looked up here; positions() uses them later.
        // Without a points element the empty in-memory data of the constructor remains.
        reader.stat(points->attribute("path"), size, offset);
        {
            std::lock_guard<std::mutex> lock(mutex());
            pointsSize_ = size;
            pointsOffset_ = offset;
            data_.reset();
            dataState_ = OnDisk;
        }
        pointCount_ = 0;
        minTime_ = maxTime_ = 0.0;
        hasRotation_ = false;
        for (const DocNode* child : points->children()) {
            const Variant value(child->text());
            if (child->name() == "pointCount")
                pointCount_ = value.toInt64();
            else if (child->name() == "minTime")
                minTime_ = value.toDouble();
            else if (child->name() == "maxTime")
                maxTime_ = value.toDouble();
            else if (child->name() == "hasRotation")
                hasRotation_ = value.toBool();
        }
    }
    if (const DocNode* masked = root->findChild("mask")) {
        IndexSet set;
        for (const DocNode* interval : masked->findChildren("interval"))
            set.add(interval->attributeVariant("first", Variant(0)).toUInt64(),
                    interval->attributeVariant("last", Variant(0)).toUInt64());
        // A mask element without intervals installs an empty set, which masks every position,
        // whereas a missing element leaves the mask null.
        setMask(shared(std::move(set)));
    }
    if (const DocNode* matrix = root->findChild("transform")) {
        matrix4x4<double> m;
        if (!parseDoubles(matrix->text(), m)) throw std::runtime_error("Invalid transform matrix");
        // Written to the field directly, since setTransform() would mark the trajectory modified
        // and notify.
        std::lock_guard<std::mutex> lock(mutex());
        transform_ = m;
    }
    if (const DocNode* metadata = root->findChild("meta")) setMeta(asset_container::readMeta(*metadata));
    setLoaded(true);
    // Must come last: setMask() has set the modified flag although nothing was edited.
    setModified(false, 0);
}

Trajectory::DataPtr Trajectory::loadPositions(std::uint64_t pointsSize, std::uint64_t pointsOffset,
                                              const ProgressCallback& progress) {
    const std::string container = path();
    ZipReader reader;
    reader.open(container, false);
    if (pointsSize == 0) throw file_io_error("Zero points size");
    std::istream& in = reader.openMemberAt(pointsOffset);
    auto read = std::make_shared<TrajectoryData>();
    if (!trajectory_import_ply(read.get(), progress, in)) throw file_io_error("Can't load points: " + container);
    return read;
}

// The target is opened before positions() may read the old container, so it must not be path()
// while the positions are on disk. saveAs() therefore passes a temporary name.
void Trajectory::writeContainer(const std::string& target, const ProgressCallback& progress) {
    ZipWriter writer;
    writer.open(target);
    const DataPtr current = positions();
    if (current) {
        std::ostream& out = writer.createFile("points.ply", true);
        trajectory_export_ply(current.get(), quietProgress(), out);
        writer.closeMember();
    }
    progress.progress(50);
    auto root = makeDocNode("trajectory");
    root->setAttribute("version", "2.0.0");
    if (current) {
        DocNode* points = root->addChild("points");
        points->setAttribute("path", "points.ply");
        // The statistics go beside the points so that the next load() can show them without
        // parsing the PLY member. Zero positions write none, and load() then starts from zeros.
        if (pointCount_ != 0) {
            points->addChild("pointCount", Variant(static_cast<std::int64_t>(pointCount_)));
            points->addChild("minTime", Variant(formatDoubles(minTime_)));
            points->addChild("maxTime", Variant(formatDoubles(maxTime_)));
            points->addChild("hasRotation", Variant(hasRotation_));
        }
    }
    // Ranges are stored half-open, as load() adds them back: [4, 6) becomes first 4, last 6. An
    // empty mask still writes its element, which keeps it distinct from no mask.
    if (const IndexSetPtr masked = mask()) {
        DocNode* element = root->addChild("mask");
        for (const auto& range : *masked) {
            DocNode* interval = element->addChild("interval");
            interval->setAttribute("first", std::to_string(range.first));
            interval->setAttribute("last", std::to_string(range.last));
        }
    }
    const matrix4x4<double> m = transform();
    // An identity matrix is left out; a loaded trajectory then keeps its initial identity.
    if (!crsmath::isIdentity(m)) root->addChild("transform", Variant(formatDoubles(m)));
    asset_container::writeMeta(*root, meta());
    writer.addFile("doc.xml", writeXml(*root), true);
    writer.close();
    progress.progress(100);
}

void Trajectory::saveAs(const std::string& target, const ProgressCallback& progress) {
    // A stored trajectory that was never read holds nothing yet: writing it would drop its positions.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    if (target == path()) {
        // Saving in place is skipped when the container already holds the state: unmodified, with
        // positions on disk or read from it.
        const bool write = isModified() || (isLoaded() && dataHandle().dataState == InMemory);
        if (!write) return;
    }
    // Comes before writing so that the stamped metadata ends up in doc.xml.
    stampSaveInfo(*this);
    filesystem::createDirectory(filesystem::parentPath(target));
    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    writeContainer(temporary, progress);
    asset_container::replaceFile(target, temporary);
    cleanup.clear();
    const DataPtr written = dataHandle().data;
    const std::shared_ptr<Trajectory> self = sharedAs<Trajectory>();
    // The path and flags change through SaveCommit rather than at once. The captured shared
    // pointer keeps the trajectory alive until the callback has run.
    SaveCommit::runAfterCommit([self, target, written]() {
        self->setPath(target);
        self->setModified(false, 0);
        std::lock_guard<std::mutex> lock(self->mutex());
        // The data counts as stored only if it is still the very object taken after writing;
        // positions installed since then stay InMemory and are written by the next save.
        if (self->dataState_ == InMemory && self->data_ == written) self->dataState_ = Loaded;
    });
}

void Trajectory::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "trajectory", "Can't create trajectory folder",
                                    [&](const std::string& target) { saveAs(target, quietProgress()); });
}

// Writes to the target without touching this trajectory's path or flags. The returned trajectory
// is unloaded and reads its content from the new file on load().
std::shared_ptr<Trajectory> Trajectory::copyToPath(const std::string& target, const ProgressCallback& progress) {
    if (!isLoaded() && !path().empty()) load(quietProgress());
    filesystem::createDirectory(filesystem::parentPath(target));
    filesystem::RemovalList cleanup;
    cleanup.addFile(target);
    writeContainer(target, progress);
    cleanup.clear();
    return std::make_shared<Trajectory>(target);
}

// The positions are duplicated, while the immutable mask is shared. The selection and the undo
// history are not carried over, and the copy starts loaded and modified.
std::shared_ptr<Trajectory> Trajectory::copyInMemory() {
    auto copied = std::make_shared<Trajectory>();
    copied->copyMetaFrom(*this);
    copied->setTransform(transform());
    const DataPtr current = positions();
    copied->setPositions(current ? std::make_shared<const TrajectoryData>(*current) : nullptr);
    // The mask decides which positions take part in processing: a copy without it would process them all.
    copied->setMask(mask());
    return copied;
}

std::shared_ptr<Asset> Trajectory::copy(const std::shared_ptr<Frame>& target, key_t key,
                                        const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<Trajectory> copied;
    asset_container::copyIntoNewFolder(*target, "trajectory", [&](const std::string& container) {
        // An empty container name means there is no folder to write into, so the copy stays in
        // memory.
        copied = container.empty() ? copyInMemory() : copyToPath(container, progress);
        if (!copied) throw null_trajectory();
    });
    if (key == kNoKey)
        target->setTrajectory(copied);
    else
        target->setTrajectoryByKey(key, copied);
    progress.progress(100);
    return copied;
}

// Counts the positions' bytes when they are in memory and the PLY member's size when on disk, so
// the figure can change once positions() has read them. The added 1 makes an empty trajectory
// count as 1.
std::uint64_t Trajectory::dataSize() const {
    const DataHandle handle = dataHandle();
    if (handle.dataState != OnDisk && handle.data)
        return handle.data->positions.size() * sizeof(TrajectoryPosition) + 1;
    return handle.pointsSize + 1;
}
