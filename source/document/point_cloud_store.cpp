/*
 * Walks the octree index, opens stores through a registered backend and reads nodes with a cloud's
 * pending edits applied. Node numbers are the common currency: leaves() finds them from the root
 * down, while pathOf() climbs the parent links and so yields depths and boxes. An editor from
 * open() remembers its cloud weakly and can apply that cloud's commands; one from openTile() has
 * no cloud and returns the points as stored. A backend must be registered before a tile can be
 * opened.
 */
#include "document/point_cloud_store.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/exceptions.h"
#include "document/point_cloud.h"
#include "document/point_cloud_cmd.h"

bool PointCloudIndex::isLeaf(std::uint32_t node) const {
    // An invalid number is no leaf, rather than an error.
    if (node >= nodes.size()) return false;
    for (std::uint32_t child : nodes[node].children)
        if (child != NoNode) return false;
    return true;
}

std::vector<std::uint32_t> PointCloudIndex::leaves() const {
    std::vector<std::uint32_t> out;
    if (nodes.empty()) return out;
    std::vector<std::uint32_t> stack{0};
    std::vector<bool> seen(nodes.size(), false);
    while (!stack.empty()) {
        const std::uint32_t node = stack.back();
        stack.pop_back();
        // A store whose children form a cycle must not hang the worker.
        if (node >= nodes.size() || seen[node]) continue;
        seen[node] = true;
        if (isLeaf(node)) {
            out.push_back(node);
            continue;
        }
        // Pushed from the last slot to the first, because the stack hands back the latest entry
        // first; slot 0 is thus visited before slot 7.
        for (int slot = 7; slot >= 0; --slot)
            if (nodes[node].children[slot] != NoNode) stack.push_back(nodes[node].children[slot]);
    }
    return out;
}

// Climbs from the node to the root, noting which slot of its parent each node fills, then reverses
// the list. A node in slot 5 of the root's slot 3 child collects 5, 3 and returns {3, 5}. The root
// gives an empty path.
std::vector<int> PointCloudIndex::pathOf(std::uint32_t node) const {
    std::vector<int> path;
    std::uint32_t current = node;
    while (current != 0) {
        // A valid chain can't be longer than the number of nodes, so a longer path means that the
        // parent links form a cycle.
        if (current >= nodes.size() || path.size() > nodes.size())
            throw std::runtime_error("Can't read point cloud: invalid node");
        const std::uint32_t parent = nodes[current].parent;
        // This also catches a node other than the root without a parent, since NoNode lies beyond
        // any index the table holds here.
        if (parent >= nodes.size()) throw std::runtime_error("Can't read point cloud: invalid node");
        const auto& children = nodes[parent].children;
        const auto slot = std::find(children.begin(), children.end(), current);
        if (slot == children.end()) throw std::runtime_error("Can't read point cloud: invalid node");
        path.push_back(static_cast<int>(slot - children.begin()));
        current = parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

int PointCloudIndex::maxDepth() const {
    int depth = 0;
    // A path counts the steps below the root, so one is added for the root's own level: {3, 5}
    // means depth 3.
    for (std::uint32_t leaf : leaves()) depth = std::max(depth, static_cast<int>(pathOf(leaf).size()) + 1);
    return depth;
}

// Each slot bit moves either the lower or the upper bound of one axis to the middle. For a box
// from 0 to 8 on every axis, slot 5 (bits 0 and 2) gives x 4 to 8, y 0 to 4 and z 4 to 8.
bbox3<double> PointCloudIndex::childBox(const bbox3<double>& box, int slot) {
    bbox3<double> child = box;
    const vector3<double> mid{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2, (box.min.z + box.max.z) / 2};
    (slot & 1 ? child.min.x : child.max.x) = mid.x;
    (slot & 2 ? child.min.y : child.max.y) = mid.y;
    (slot & 4 ? child.min.z : child.max.z) = mid.z;
    return child;
}

bbox3<double> PointCloudIndex::nodeBox(std::uint32_t node) const {
    bbox3<double> box = bounds;
    // The path must be applied from the root down, as each step halves the box left by the one
    // before. Bounds of 0 to 8 and path {3, 5} give x 6 to 8, y 4 to 6 and z 2 to 4.
    for (int slot : pathOf(node)) box = childBox(box, slot);
    return box;
}

PointCloudSelection::~PointCloudSelection() = default;
PointCloudMemoryStore::~PointCloudMemoryStore() = default;
PointCloudEditor::~PointCloudEditor() = default;
PointCloudStoreBackend::~PointCloudStoreBackend() = default;

std::shared_ptr<PointCloudEditor> PointCloudEditor::openTile(const std::shared_ptr<PointCloudTile>& tile, bool readOnly) {
    if (!tile) throw std::runtime_error("Null point cloud tile");
    // One source is enough; a tile with none is refused before the backend is asked.
    if (!tile->memory && tile->data.empty() && tile->path.empty())
        throw std::runtime_error("Empty point cloud tile path");
    std::shared_ptr<PointCloudEditor> editor = pointCloudStoreBackend()->openTile(*tile, readOnly);
    if (!editor) throw std::runtime_error("Can't open point cloud");
    return editor;
}

std::shared_ptr<PointCloudEditor> PointCloudEditor::open(const std::shared_ptr<PointCloud>& cloud, bool readOnly,
                                                         const std::shared_ptr<PointCloudTile>& tile) {
    if (!cloud) throw null_point_cloud();
    std::shared_ptr<PointCloudEditor> editor = openTile(tile ? tile : cloud->firstTile(), readOnly);
    // A weak reference, so an open editor doesn't keep the cloud alive.
    editor->cloud_ = cloud;
    return editor;
}

void PointCloudEditor::readNode(std::uint32_t node, PointCloudIndex::NodeData& data, bool edits) {
    if (node >= index().nodes.size()) throw std::runtime_error("Can't read point cloud: invalid node");
    readNodeAttributes(node, data);
    // Set before the edits run, because the commands are handed this buffer and its node number
    // tells them which node it holds.
    data.node = node;
    if (edits) applyEdits(data);
}

void PointCloudEditor::applyEdits(PointCloudIndex::NodeData& data) const {
    // The lock keeps the cloud alive while its commands run. If the cloud is gone, or the editor
    // was opened on a bare tile, the points stay as stored and no error is raised.
    const std::shared_ptr<PointCloud> cloud = cloud_.lock();
    if (!cloud) return;
    for (const auto& command : cloud->activeCommands()) command->apply(index(), data, nullptr, nullptr);
}

void PointCloudAttributeRanges::merge(const PointCloudAttributeRanges& other) {
    intensity.merge(other.intensity);
    returnIndex.merge(other.returnIndex);
    returnCount.merge(other.returnCount);
    scanAngle.merge(other.scanAngle);
    sourceId.merge(other.sourceId);
    confidence.merge(other.confidence);
    timestamp.merge(other.timestamp);
    rowIndex.merge(other.rowIndex);
    columnIndex.merge(other.columnIndex);
}

PointCloudAttributeRanges PointCloudEditor::nodeAttributeRanges(std::uint32_t) { return {}; }

// Combines two sources: ranges taken point by point from the edited node buffer, and the store's
// own ranges for attributes which that buffer lacks. The latter know nothing of pending edits, so
// a point deleted by one may still widen them.
PointCloudAttributeRanges PointCloudEditor::attributeRanges() {
    PointCloudAttributeRanges ranges;
    PointCloudIndex::NodeData node;
    for (const std::uint32_t leaf : leavesByOffset()) {
        readNode(leaf, node, true);
        const std::size_t count = node.points.size();
        // A vector shorter than the point count is an absent attribute, not a partial one.
        const bool returns = node.returnNumber.size() == count;
        const bool counts = node.returnCount.size() == count;
        const bool angles = node.scanAngle.size() == count;
        for (std::size_t i = 0; i < count; ++i) {
            const PointCloudPoint& point = node.points[i];
            // The top bit is the deleted mark, and it may come from a pending edit, as the node
            // was read with edits.
            if (point.classByte & 0x80) continue;
            ranges.confidence.add(point.confidence);
            if (returns) ranges.returnIndex.add(node.returnNumber[i]);
            if (counts) ranges.returnCount.add(node.returnCount[i]);
            if (angles) ranges.scanAngle.add(node.scanAngle[i]);
        }
        const PointCloudAttributeRanges stored = nodeAttributeRanges(leaf);
        ranges.intensity.merge(stored.intensity);
        ranges.sourceId.merge(stored.sourceId);
        ranges.timestamp.merge(stored.timestamp);
        ranges.rowIndex.merge(stored.rowIndex);
        ranges.columnIndex.merge(stored.columnIndex);
    }
    return ranges;
}

std::vector<std::uint32_t> PointCloudEditor::leavesByOffset() const {
    std::vector<std::uint32_t> list = index().leaves();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    keyed.reserve(list.size());
    // Pairs compare by offset first and then by node number. Leaves 5, 7 and 2 at offsets 900, 300
    // and 300 come out as 2, 7, 5.
    for (std::uint32_t node : list) keyed.emplace_back(nodeOffset(node), node);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
    return list;
}

namespace {

std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}

// Created on first use, so a backend may be registered even during static initialisation. Access
// it with backendMutex() held.
std::shared_ptr<PointCloudStoreBackend>& backendSlot() {
    static std::shared_ptr<PointCloudStoreBackend> backend;
    return backend;
}

}  // namespace

// Passing null removes the backend, after which pointCloudStoreBackend() throws.
void setPointCloudStoreBackend(std::shared_ptr<PointCloudStoreBackend> backend) {
    std::lock_guard<std::mutex> lock(backendMutex());
    backendSlot() = std::move(backend);
}

std::shared_ptr<PointCloudStoreBackend> pointCloudStoreBackend() {
    std::lock_guard<std::mutex> lock(backendMutex());
    if (!backendSlot()) throw std::runtime_error("Point cloud store is not available");
    // The caller gets a shared reference, so a backend replaced meanwhile lives on until its last
    // user is done.
    return backendSlot();
}
