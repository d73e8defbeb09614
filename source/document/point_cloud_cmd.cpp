// Edit commands of point clouds, the undo history, and the writing of the commands into the stores.

#include "document/point_cloud_cmd.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "document/point_cloud.h"
#include "document/save_commit.h"

// An empty set gives an empty mask, which apply() reads as no class filter. A set that isn't empty
// gives 256 entries, and values outside 0 to 255 are dropped: {2, 6, 300} marks 2 and 6, while
// {300} alone gives a mask of zeros that matches no point.
std::vector<std::uint8_t> makeClassMask(const std::set<int>& classes) {
    if (classes.empty()) return {};
    std::vector<std::uint8_t> mask(256, 0);
    for (int c : classes)
        if (c >= 0 && c <= 255) mask[static_cast<std::size_t>(c)] = 1;
    return mask;
}

void PointCloudCmd::setClasses(const std::set<int>& classes) { classMask = makeClassMask(classes); }

// Decides whether a node needs a look at its points. `state` becomes 0, 1 or 2 for absent, whole
// or partial; `flags` is filled only for 2. Without a selection the answer is true and both
// outputs keep the caller's values, so apply() tests `selection` again before it uses them.
bool PointCloudCmd::selectNode(const PointCloudIndex& index, const PointCloudIndex::NodeData& node, int* state,
                               std::vector<std::uint8_t>* flags) const {
    if (!selection) return true;
    switch (selection->findNode(index.pathOf(node.node))) {
        case PointCloudSelection::NodeState::Absent:
            if (state) *state = 0;
            // A node outside the selection matters only to an inverted command, where the points
            // not selected are the ones to edit; a wholly selected node is the mirror case.
            return selectionInverted;
        case PointCloudSelection::NodeState::Whole:
            if (state) *state = 1;
            return !selectionInverted;
        case PointCloudSelection::NodeState::Partial:
            if (state) *state = 2;
            if (flags) selection->nodeMask(index, node, *flags);
            return true;
    }
    return true;
}

namespace {

void decrease(std::uint64_t& counter) {
    // The counters are unsigned, so a decrement at zero would wrap to a huge count.
    if (counter > 0) --counter;
}

// Eight signed bits end at 127, so -128 has no positive counterpart and is returned unchanged.
std::int8_t negate(std::int8_t value) { return value == -128 ? value : static_cast<std::int8_t>(-value); }

}  // namespace

// Edits the points of one loaded node in memory; writing the node back is left to the caller. The
// return value only says that the node was examined, while `changed` says whether a point passed
// the filters. For None the method returns before it sets `changed`.
bool PointCloudCmd::apply(const PointCloudIndex& index, PointCloudIndex::NodeData& node, PointCloudStatistics* stats,
                          bool* changed) const {
    if (kind == None) return false;
    bool touched = false;
    // Points of inner nodes are edited like the others, but only leaves move the counters.
    const bool counting = stats && index.isLeaf(node.node);
    int state = 0;
    std::vector<std::uint8_t> flags;
    if (!selectNode(index, node, &state, &flags)) {
        if (changed) *changed = false;
        return false;
    }
    const std::size_t count = node.points.size();
    // With all four kinds of return enabled the test is dropped. It is dropped too when the node
    // lacks return data for its points, so such points pass whatever the filter says.
    const bool returnsTest = !(returnsFilter[0] && returnsFilter[1] && returnsFilter[2] && returnsFilter[3]) &&
                             node.returnNumber.size() >= count && node.returnCount.size() >= count;
    // A reversed range turns the angle test off. The negated comparison lets NaN bounds through,
    // but then both comparisons in the loop are false and no point is rejected.
    const bool angleTest = !(scanAngleRange.first > scanAngleRange.second) && node.scanAngle.size() >= count;
    // A range whose first bound exceeds the second means no confidence filter; (0, 0) is a real
    // filter that keeps confidence 0 only.
    const bool confidenceTest = confidenceRange.first <= confidenceRange.second;
    for (std::size_t i = 0; i < count; ++i) {
        PointCloudPoint& p = node.points[i];
        // The top bit of the class byte marks a deleted point and the low seven hold its class:
        // 0x85 is a deleted point of class 5.
        const bool deleted = (p.classByte & 0x80) != 0;
        // Restoring looks only at deleted points and the other kinds only at live ones, so a point
        // is never counted out or in twice.
        if ((kind == RestorePoints) != deleted) continue;
        if (selection) {
            // A point beyond the end of the flags counts as not selected.
            const bool inside = state == 1 || (state == 2 && i < flags.size() && flags[i]);
            // Skips selected points when the selection is inverted and unselected ones when it
            // isn't.
            if (inside == selectionInverted) continue;
        }
        const std::uint8_t c = p.classByte & 0x7F;
        // An empty mask fails the size check, so each class passes.
        if (c < classMask.size() && classMask[c] == 0) continue;
        if (confidenceTest && (p.confidence < confidenceRange.first || p.confidence > confidenceRange.second)) continue;
        if (returnsTest) {
            const int n = node.returnCount[i];
            const int r = node.returnNumber[i];
            // Examples as return number of return count: 1 of 1 is single, 1 of 3 first, 2 of 3
            // middle, 3 of 3 last. The count is tested before the number, so 1 of 1 doesn't end up
            // as first. A count of 0 is treated as middle.
            int type;  // 0 first, 1 middle, 2 last, 3 single
            if (n == 1)
                type = 3;
            else if (n == 0)
                type = 1;
            else if (r == 1)
                type = 0;
            else if (r == n)
                type = 2;
            else
                type = 1;
            if (!returnsFilter[static_cast<std::size_t>(type)]) continue;
        }
        if (angleTest) {
            // The range applies to the size of the angle, so with 10 to 15 an angle of -12 passes
            // on either side of the track.
            const double a = std::fabs(static_cast<double>(node.scanAngle[i]));
            if (a < scanAngleRange.first || a > scanAngleRange.second) continue;
        }
        switch (kind) {
            case RemovePoints:
                // The class stays in the low bits, so that restoring can bring it back: 0x05
                // becomes 0x85 and later 0x05 again.
                p.classByte |= 0x80;
                if (counting) {
                    decrease(stats->validCount);
                    decrease(stats->classCounts[c]);
                }
                break;
            case AssignClass:
                p.classByte = static_cast<std::uint8_t>((targetClass & 0x7F) | (p.classByte & 0x80));
                if (counting) {
                    // `c` was read before the class byte changed, so it still names the old class.
                    // The number of valid points doesn't change here.
                    decrease(stats->classCounts[c]);
                    ++stats->classCounts[targetClass & 0x7F];
                }
                break;
            case RestorePoints:
                p.classByte &= 0x7F;
                if (counting) {
                    ++stats->validCount;
                    ++stats->classCounts[c];
                }
                break;
            case InvertNormals:
                for (auto& component : p.normal) component = negate(component);
                break;
            case AlignNormals: {
                // Only the sign of the dot product counts, so the direction needn't have unit
                // length. Normal (0, 0, -100) with direction (0, 0, 1) gives -100 and is flipped
                // to (0, 0, 100); a perpendicular normal stays as it is.
                const double d = p.normal[0] * direction.x + p.normal[1] * direction.y + p.normal[2] * direction.z;
                if (d < 0)
                    for (auto& component : p.normal) component = negate(component);
                break;
            }
            default:
                break;
        }
        // Set for each point that passed the filters, even if its value came out the same, such as
        // a normal that already faced the right way. The node is then written back all the same.
        touched = true;
    }
    if (changed) *changed = touched;
    return true;
}

// Tells activeCommands() whether this command, coming right after `earlier`, makes it redundant.
// Target, classes and filters must be equal, since a difference could leave points that only the
// earlier one reached.
bool PointCloudCmd::supersedes(const PointCloudCmd& earlier) const {
    if (targetClass != earlier.targetClass) return false;
    if (classMask != earlier.classMask) return false;
    if (confidenceRange != earlier.confidenceRange) return false;
    if (returnsFilter != earlier.returnsFilter) return false;
    // NaN compares unequal to itself, so a NaN bound keeps both commands.
    if (!(scanAngleRange.first == earlier.scanAngleRange.first) ||
        !(scanAngleRange.second == earlier.scanAngleRange.second))
        return false;
    if (kind == RestorePoints && earlier.kind == RemovePoints) return true;
    if (kind != earlier.kind) return false;
    // Two inversions cancel: the earlier one is not redundant.
    if (kind == InvertNormals) return false;
    if (!selection) return !earlier.selection;
    if (!earlier.selection || selectionInverted != earlier.selectionInverted) return false;
    // Both commands have a selection with the same inversion here, so the contents decide.
    return selection->sameAs(*earlier.selection);
}

// ---- History.

void PointCloud::afterHistoryChange() {
    Asset::setModified(true, 0);
    notifyChanged(0);
}

// Recording an edit doesn't touch the points; they change when applyCommands() writes the store. A
// new edit empties the redo buffer, because the undone commands no longer follow from the current
// history.
void PointCloud::pushCommand(const PointCloudCmdPtr& cmd) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        undoBuffer_.push_back(cmd);
        redoBuffer_.clear();
        statistics_.valid = false;
        // Has to run while the object mutex is held, like the change of the buffers before it.
        scheduleStatistics();
        lastCommand_ = cmd;
    }
    // The change is announced after the lock is released, so that listeners can call methods that
    // take the same mutex.
    afterHistoryChange();
}

// Moves the newest command to the redo buffer and brings back the selection it was recorded with,
// which edits such as removeSelectedPoints() clear. Throws when there is nothing to undo.
void PointCloud::undo() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (undoBuffer_.empty()) throw std::runtime_error("Empty undo buffer");
        const PointCloudCmdPtr cmd = undoBuffer_.back();
        undoBuffer_.pop_back();
        redoBuffer_.push_back(cmd);
        installSelectionQuietly(cmd->selection);
        if (undoBuffer_.empty()) {
            // With no command left the counts are those of the stored points, so the base
            // statistics hold again without a recount.
            statistics_ = baseStatistics_;
            statistics_.valid = true;
        } else {
            statistics_.valid = false;
        }
        scheduleStatistics();
    }
    afterHistoryChange();
}

void PointCloud::redo() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (redoBuffer_.empty()) throw std::runtime_error("Empty redo buffer");
        const PointCloudCmdPtr cmd = redoBuffer_.back();
        redoBuffer_.pop_back();
        undoBuffer_.push_back(cmd);
        // A redone removal leaves the current selection alone; the other kinds install the
        // selection they worked on.
        if (cmd->kind != PointCloudCmd::RemovePoints) installSelectionQuietly(cmd->selection);
        statistics_.valid = false;
        scheduleStatistics();
    }
    afterHistoryChange();
}

// Returns the undo buffer in order without commands that the next one makes redundant. Each is
// compared only with its direct successor: of three equal class assignments the last remains, but
// with an unrelated edit between two equal ones both stay.
std::vector<PointCloudCmdPtr> PointCloud::activeCommands() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<PointCloudCmdPtr> out;
    for (std::size_t i = 0; i < undoBuffer_.size(); ++i) {
        if (i + 1 < undoBuffer_.size() && undoBuffer_[i + 1]->supersedes(*undoBuffer_[i])) continue;
        out.push_back(undoBuffer_[i]);
    }
    return out;
}

bool PointCloud::canUndo() const {
    std::lock_guard<std::mutex> lock(mutex());
    return !undoBuffer_.empty();
}

bool PointCloud::canRedo() const {
    std::lock_guard<std::mutex> lock(mutex());
    return !redoBuffer_.empty();
}

PointCloudCmdPtr PointCloud::lastUndoCommand() const {
    std::lock_guard<std::mutex> lock(mutex());
    return undoBuffer_.empty() ? nullptr : undoBuffer_.back();
}

PointCloudCmdPtr PointCloud::lastRedoCommand() const {
    std::lock_guard<std::mutex> lock(mutex());
    return redoBuffer_.empty() ? nullptr : redoBuffer_.back();
}

// Hands over the last pushed command once; a second call without a push in between returns null.
PointCloudCmdPtr PointCloud::takeLastCommand() {
    std::lock_guard<std::mutex> lock(mutex());
    PointCloudCmdPtr cmd = std::move(lastCommand_);
    lastCommand_.reset();
    return cmd;
}

// Drops the whole history without applying it, so the counts fall back to the base statistics.
void PointCloud::clearCommands() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        undoBuffer_.clear();
        redoBuffer_.clear();
        statistics_ = baseStatistics_;
        statistics_.valid = true;
        scheduleStatistics();
    }
    afterHistoryChange();
}

// ---- Edits built from the view state.

bool PointCloud::effectiveClasses(const std::set<int>& classes, std::set<int>& out) const {
    const std::set<int> filter = classesFilter();
    if (filter.empty()) {
        out = classes;
        return true;
    }
    if (classes.empty()) {
        out = filter;
        return true;
    }
    out.clear();
    for (int c : classes)
        if (filter.count(c)) out.insert(c);
    return !out.empty();
}

void PointCloud::setCommandFilters(PointCloudCmd& cmd) const {
    cmd.setConfidenceRange(confidenceFilter());
    cmd.setReturnsFilter(returnsFilter());
    cmd.setScanAngleRange(scanAngleFilter());
}

// Completes a command whose kind is already set: classes, the view filters of this moment, then
// the selection for the scope. The filters are copied into the command, so later changes of the
// view don't alter the edit.
void PointCloud::recordEdit(const std::shared_ptr<PointCloudCmd>& cmd, const std::set<int>& classes, EditScope scope,
                            bool clearAfter) {
    cmd->setClasses(classes);
    setCommandFilters(*cmd);
    switch (scope) {
        case EditScope::Selection:
        case EditScope::RequireSelection:
            cmd->setSelection(scopedSelection(selection()), false);
            break;
        case EditScope::Crop: {
            bool invert = true;
            const PointCloudSelectionPtr scoped = scopedSelection(selection(), &invert);
            cmd->setSelection(scoped, scoped ? invert : false);
            break;
        }
        case EditScope::Filter:
            cmd->setSelection(selectionFilter(), false);
            break;
    }
    pushCommand(cmd);
    // Clearing comes after the push, when the command already holds the selection that undo() will
    // reinstall.
    if (clearAfter) clearSelection();
}

namespace {

void requireSelection(const PointCloud& cloud) {
    if (!cloud.selection()) throw null_point_cloud_selection();
}

void checkTarget(int target) {
    // The cast turns negative targets into large numbers, so one comparison rejects both ends: -1
    // becomes 4294967295. Targets 0 to 126 are accepted.
    if (static_cast<std::uint32_t>(target) > 126) throw std::runtime_error("Invalid target class");
}

}  // namespace

void PointCloud::removePoints(const std::set<int>& classes) {
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRemovePoints();
    recordEdit(cmd, effective, EditScope::Selection, false);
}

void PointCloud::removeSelectedPoints(const std::set<int>& classes, const ProgressCallback&) {
    requireSelection(*this);
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRemovePoints();
    recordEdit(cmd, effective, EditScope::RequireSelection, true);
}

void PointCloud::cropSelectedPoints(const std::set<int>& classes, const ProgressCallback&) {
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRemovePoints();
    recordEdit(cmd, effective, EditScope::Crop, true);
}

void PointCloud::assignClass(const std::set<int>& classes, int target, const ProgressCallback&) {
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    checkTarget(target);
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setAssignClass(static_cast<std::uint32_t>(target));
    recordEdit(cmd, effective, EditScope::Selection, false);
}

// The class filter is checked first, so a request with no class in view returns quietly even
// without a selection or with an invalid target.
void PointCloud::assignClassToSelection(const std::set<int>& classes, int target, const ProgressCallback&) {
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    checkTarget(target);
    requireSelection(*this);
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setAssignClass(static_cast<std::uint32_t>(target));
    recordEdit(cmd, effective, EditScope::RequireSelection, false);
}

void PointCloud::restorePoints(const std::set<int>& classes, const ProgressCallback&) {
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRestorePoints();
    recordEdit(cmd, effective, EditScope::Selection, false);
}

void PointCloud::invertNormals(const std::set<int>& classes, const ProgressCallback&) {
    requireSelection(*this);
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setInvertNormals();
    recordEdit(cmd, effective, EditScope::RequireSelection, true);
}

void PointCloud::alignNormals(const vector3<double>& direction, const std::set<int>& classes, const ProgressCallback&) {
    requireSelection(*this);
    std::set<int> effective;
    if (!effectiveClasses(classes, effective)) return;
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setAlignNormals(direction);
    recordEdit(cmd, effective, EditScope::RequireSelection, true);
}

void PointCloud::removePointsByConfidence(const std::pair<int, int>& range) {
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRemovePoints();
    setCommandFilters(*cmd);
    // Must follow setCommandFilters(), which would put the view's confidence range in place of the
    // requested one. The remaining view filters still limit the removal, and the selection filter
    // is used instead of the current selection.
    cmd->setConfidenceRange(range);
    cmd->setClasses(classesFilter());
    cmd->setSelection(selectionFilter(), false);
    pushCommand(cmd);
}

void PointCloud::removePointsByScanAngle(const std::pair<double, double>& range) {
    auto cmd = std::make_shared<PointCloudCmd>();
    cmd->setRemovePoints();
    setCommandFilters(*cmd);
    cmd->setScanAngleRange(range);
    cmd->setClasses(classesFilter());
    cmd->setSelection(selectionFilter(), false);
    pushCommand(cmd);
}

// ---- Writing the commands into the stores.

namespace {

// A node still to visit, with the box worked out from its parent's on the way down.
struct Walk {
    std::uint32_t node;
    bbox3<double> bounds;
};

// Depth first from the root, children in slot order; `visit` says whether to go below a node.
template <class Visit>
void walkIndex(const PointCloudIndex& index, const Visit& visit) {
    if (index.nodes.empty()) return;
    std::vector<Walk> stack{{0, index.bounds}};
    std::vector<bool> seen(index.nodes.size(), false);
    while (!stack.empty()) {
        const Walk current = stack.back();
        stack.pop_back();
        // Skips child numbers beyond the node list and nodes already visited, so a damaged index
        // can't cause an endless walk.
        if (current.node >= index.nodes.size() || seen[current.node]) continue;
        seen[current.node] = true;
        if (!visit(current)) continue;
        const auto& children = index.nodes[current.node].children;
        // Pushed from slot 7 down to 0, because the stack returns the last entry first and slot 0
        // is to be visited first.
        for (int slot = 7; slot >= 0; --slot)
            if (children[slot] != PointCloudIndex::NoNode)
                stack.push_back({children[slot], PointCloudIndex::childBox(current.bounds, slot)});
    }
}

// Applies the commands to every node they may touch and writes back the nodes they changed.
void rewriteStore(PointCloudEditor& editor, const std::vector<PointCloudCmdPtr>& commands, PointCloudStatistics& stats,
                  const ProgressCallback& progress) {
    const PointCloudIndex& index = editor.index();
    std::set<std::uint32_t> touched;
    walkIndex(index, [&](const Walk& w) {
        // The probe carries only the node number and box, so this pass reads no points. A node
        // that no command affects also ends the descent, which leaves out everything below it.
        PointCloudIndex::NodeData probe;
        probe.node = w.node;
        probe.bounds = w.bounds;
        for (const auto& cmd : commands)
            if (cmd->affectsNode(index, probe)) {
                touched.insert(w.node);
                return true;
            }
        return false;
    });
    progress.status("Updating point cloud...");
    std::size_t processed = 0;
    // The second walk loads only the nodes found above, whose number is now known as the total for
    // the progress: 3 of 12 nodes report 25 percent.
    walkIndex(index, [&](const Walk& w) {
        if (!touched.count(w.node)) return false;
        PointCloudIndex::NodeData node;
        editor.readNode(w.node, node, false);
        node.bounds = w.bounds;
        bool any = false;
        // The order of the commands matters: each sees the class bytes and normals left by the
        // ones before it.
        for (const auto& cmd : commands) {
            // Starts as false since apply() may return without setting it.
            bool changed = false;
            cmd->apply(index, node, &stats, &changed);
            any = any || changed;
        }
        if (any) editor.writeNode(node);
        ++processed;
        progress.progress(100.0 * static_cast<double>(processed) / static_cast<double>(touched.size()));
        return true;
    });
    editor.flush();
}

}  // namespace

// The edits are counted from the base statistics, which describe the stored points. The path then
// depends on the tile: an in-memory store, a block of bytes or a file.
void PointCloud::applyCommands(const std::shared_ptr<PointCloud>& cloud, const std::vector<PointCloudCmdPtr>& commands,
                               const ProgressCallback& progress, PointCloudStatistics* result) {
    if (!cloud) throw null_point_cloud();
    PointCloudStatistics stats = cloud->baseStatisticsCopy();
    if (commands.empty()) {
        cloud->setStatistics(stats, true);
        if (result) *result = stats;
        return;
    }
    const std::shared_ptr<Tile> tile = cloud->firstTile();
    if (!tile) throw std::runtime_error("Null point cloud tile");
    // The store is rewritten into a new file (or a new set of bytes) that replaces the old one only when
    // every node has been written: a failure or an abort leaves the stored points as they were, and the
    // commands stay pending, so that a later store applies each of them exactly once.
    auto edited = std::make_shared<Tile>(*tile);
    std::string temporary;
    filesystem::RemovalList cleanup;
    if (tile->memory) {
        // An in-memory store is changed in place; its owner keeps no other copy.
    } else if (tile->path.empty()) {
        // The bytes are rewritten in a copy of the tile.
    } else {
        temporary = SaveCommit::temporaryPath(tile->path);
        // Listed before the copy starts, so that a partly written file is covered by the cleanup
        // as well.
        cleanup.addFile(temporary);
        if (!filesystem::copyFile(tile->path, temporary)) throw file_io_error("Can't copy file: " + tile->path);
        edited->path = temporary;
    }
    {
        // The inner scope releases the editor before the new file is put in place of the old one.
        const std::shared_ptr<PointCloudEditor> editor = PointCloudEditor::openTile(edited, false);
        rewriteStore(*editor, commands, stats, progress);
    }
    if (!temporary.empty()) {
        SaveCommit::replace(tile->path, temporary);
        cleanup.clear();
    } else if (!tile->memory) {
        std::lock_guard<std::mutex> lock(cloud->mutex());
        for (auto& entry : cloud->tiles_)
            if (entry == tile) entry = std::make_shared<Tile>(Tile{std::string(), edited->data, nullptr});
    }
    if (result) *result = stats;
    std::weak_ptr<PointCloud> weak = cloud;
    // The base statistics must match the stored file, so they change only after the commit. The
    // weak pointer keeps the pending callback from holding the cloud alive; if the cloud is gone
    // by then, nothing happens.
    SaveCommit::runAfterCommit([weak, stats] {
        if (const auto self = weak.lock()) self->setStatistics(stats, true);
    });
}
