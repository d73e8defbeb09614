#pragma once

// What the point cloud asset needs of the octree point store: the index of an opened store, the buffer of
// one node, selections of points, and an editor that reads and writes nodes. The store itself (the OC3
// format, its readers, writers and selections) lives in the point cloud library above this one, which
// registers its backend at start-up; the asset and its edit commands work only through these classes.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "geom/bbox.h"

class PointCloud;

// One point of a node as the store holds it: 20 bytes, the class byte at byte 16 (bits 0-6 the class,
// bit 7 the deleted mark).
struct PointCloudPoint {
    std::uint32_t position[3] = {0, 0, 0};
    std::int8_t normal[3] = {0, 0, 0};
    std::uint8_t confidence = 0;
    std::uint8_t classByte = 0;
    std::uint8_t extra[3] = {0, 0, 0};
};
static_assert(sizeof(PointCloudPoint) == 20, "point records are 20 bytes");

class PointCloudIndex {
public:
    static constexpr std::uint32_t NoNode = 0xFFFFFFFFu;

    struct Node {
        std::array<std::uint32_t, 8> children{NoNode, NoNode, NoNode, NoNode, NoNode, NoNode, NoNode, NoNode};
        std::uint32_t parent = NoNode;
    };

    // The points of one node with their per-point attribute vectors (each possibly empty; a vector shorter
    // than the point count counts as absent).
    struct NodeData {
        std::uint32_t node = 0;
        bbox3<double> bounds;
        std::vector<PointCloudPoint> points;
        std::vector<std::uint8_t> returnNumber;
        std::vector<std::uint8_t> returnCount;
        std::vector<float> scanAngle;
    };

    bbox3<double> bounds;
    std::vector<Node> nodes;  // node 0 is the root

    bool isLeaf(std::uint32_t node) const;
    // Leaves in depth-first order, children in slot order.
    std::vector<std::uint32_t> leaves() const;
    // The child slot taken at every level from the root down to the node; throws for a broken parent chain.
    std::vector<int> pathOf(std::uint32_t node) const;
    // Levels of the deepest node (1 for a lone root, 0 for no node).
    int maxDepth() const;
    // The node's box from its chain of parents: each step halves the box, slot bit 0 choosing the upper
    // half along x, bit 1 along y, bit 2 along z.
    bbox3<double> nodeBox(std::uint32_t node) const;
    // The half of a box that a child slot takes.
    static bbox3<double> childBox(const bbox3<double>& box, int slot);
};

// A selection of points of one cloud. A selection that has been handed to a point cloud is never changed:
// every change works on a copy (clone).
class PointCloudSelection {
public:
    enum class NodeState { Absent, Whole, Partial };

    virtual ~PointCloudSelection();
    virtual std::shared_ptr<PointCloudSelection> clone() const = 0;
    // Complement within the cloud; an empty selection becomes everything.
    virtual void invert() = 0;
    // this := this minus other; nothing changes when either is empty.
    virtual void subtract(const PointCloudSelection& other) = 0;
    virtual bool empty() const = 0;
    // Whether the node (given by its path of child slots from the root) holds no, all or some selected points.
    virtual NodeState findNode(const std::vector<int>& path) const = 0;
    // One flag per point of a partly selected node.
    virtual void nodeMask(const PointCloudIndex& index, const PointCloudIndex::NodeData& node,
                          std::vector<std::uint8_t>& flags) const = 0;
    // The serialized node stream: two selections are equal when their streams are.
    virtual const std::vector<std::uint8_t>& bytes() const = 0;

    bool sameAs(const PointCloudSelection& other) const { return bytes() == other.bytes(); }
};

// An octree store held in memory (a tile without a file).
class PointCloudMemoryStore {
public:
    virtual ~PointCloudMemoryStore();
    // Bytes of the node data.
    virtual std::uint64_t byteSize() const = 0;
};

// The piece of a point cloud that one store holds: read from `memory` when set, else from `data` (the whole
// OC3 file in memory) when not empty, else from the file at `path`.
struct PointCloudTile {
    std::string path;
    std::string data;
    std::shared_ptr<PointCloudMemoryStore> memory;
};

// Presence of the point attributes in an opened store.
struct PointCloudLayout {
    bool colors = false;
    bool normals = false;
    bool intensity = false;
    bool confidence = false;
    bool returnNumber = false;
    bool returnCount = false;
    bool scanAngle = false;
    bool sourceId = false;
    bool timestamp = false;
    bool rowIndex = false;
    bool columnIndex = false;
};

// The smallest and largest value of one point attribute. A range that saw no value keeps its start values,
// the minimum at the type's largest value and the maximum at its smallest, so that minimum > maximum.
template <class T>
struct PointCloudValueRange {
    T low = std::numeric_limits<T>::max();
    T high = std::numeric_limits<T>::lowest();

    bool empty() const { return low > high; }
    void add(T value) {
        if (value < low) low = value;
        if (value > high) high = value;
    }
    void merge(const PointCloudValueRange& other) {
        if (other.empty()) return;
        add(other.low);
        add(other.high);
    }
};

// Ranges of every point attribute over some points.
struct PointCloudAttributeRanges {
    PointCloudValueRange<std::uint16_t> intensity;
    PointCloudValueRange<std::uint8_t> returnIndex;
    PointCloudValueRange<std::uint8_t> returnCount;
    PointCloudValueRange<float> scanAngle;
    PointCloudValueRange<std::uint16_t> sourceId;
    PointCloudValueRange<std::uint8_t> confidence;
    PointCloudValueRange<double> timestamp;  // seconds
    PointCloudValueRange<std::uint32_t> rowIndex;
    PointCloudValueRange<std::uint32_t> columnIndex;

    void merge(const PointCloudAttributeRanges& other);
};

// An opened store. Opened over a point cloud, a read with edits runs the cloud's pending commands over the
// node before handing it out.
class PointCloudEditor {
public:
    virtual ~PointCloudEditor();

    // Opens the tile (or, with none, the cloud's first tile); throws "Null point cloud tile" when there is
    // none, "Empty point cloud tile path" for a tile without data, "Can't open point cloud" from the store.
    static std::shared_ptr<PointCloudEditor> open(const std::shared_ptr<PointCloud>& cloud, bool readOnly,
                                                  const std::shared_ptr<PointCloudTile>& tile = nullptr);
    static std::shared_ptr<PointCloudEditor> openTile(const std::shared_ptr<PointCloudTile>& tile, bool readOnly);

    virtual bool readOnly() const = 0;
    virtual const PointCloudLayout& layout() const = 0;
    virtual const PointCloudIndex& index() const = 0;
    // Quantisation cells per node edge.
    virtual double gridSize() const = 0;
    // Position of the node's data in the store, for reading front to back.
    virtual std::uint64_t nodeOffset(std::uint32_t node) const = 0;
    // The node's points and attribute vectors as stored.
    virtual void readNodeAttributes(std::uint32_t node, PointCloudIndex::NodeData& data) = 0;
    // Writes a node's points back (same count); "Can't write point cloud: read-only mode" and the other
    // write failures of the store.
    virtual void writeNode(const PointCloudIndex::NodeData& data) = 0;
    // Finishes the writes; throws when they cannot be completed.
    virtual void flush() = 0;
    // Ranges of the attributes that the node buffer does not carry (intensity, source id, timestamp, row and
    // column index) over the node's points as stored; a store may answer from statistics it keeps per node.
    // The default, for a store that hands out none of them, leaves every range empty.
    virtual PointCloudAttributeRanges nodeAttributeRanges(std::uint32_t node);

    // readNodeAttributes, then the pending commands when asked and opened over a cloud.
    void readNode(std::uint32_t node, PointCloudIndex::NodeData& data, bool applyEdits);
    void applyEdits(PointCloudIndex::NodeData& data) const;
    // Ranges over every leaf: confidences, return indices and counts and scan angles from the points with
    // the pending edits applied (points an edit deleted count for nothing), the other attributes from the
    // store's per-node ranges.
    PointCloudAttributeRanges attributeRanges();
    // Leaves sorted by their data offset, ties by node number.
    std::vector<std::uint32_t> leavesByOffset() const;

private:
    std::weak_ptr<PointCloud> cloud_;
};

// The octree store, provided by the point cloud library.
class PointCloudStoreBackend {
public:
    virtual ~PointCloudStoreBackend();
    // Opens a tile that has data (memory, bytes or a path); throws "Can't open point cloud" when it cannot.
    // A writable editor over a tile's bytes puts the written bytes back into the tile when it is flushed.
    virtual std::shared_ptr<PointCloudEditor> openTile(PointCloudTile& tile, bool readOnly) = 0;
    // A selection of every point of an opened store.
    virtual std::shared_ptr<PointCloudSelection> selectAll(PointCloudEditor& editor) = 0;
    // Writes the store's points as an OC3 file into the stream; false when it fails.
    virtual bool exportOC3(PointCloudEditor& editor, std::ostream& out, const ProgressCallback& progress) = 0;
};

void setPointCloudStoreBackend(std::shared_ptr<PointCloudStoreBackend> backend);
// The registered backend; throws "Point cloud store is not available" without one.
std::shared_ptr<PointCloudStoreBackend> pointCloudStoreBackend();
