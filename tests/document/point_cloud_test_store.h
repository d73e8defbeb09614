#pragma once

// A small octree store for the point cloud tests: a few nodes held in memory, as bytes or in a file of a
// simple layout of its own, with selections that name points one by one. It stands in for the real store
// of the point cloud library, which registers the same backend interface.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "document/point_cloud_store.h"

namespace test_store {

struct Node {
    std::array<std::uint32_t, 8> children{PointCloudIndex::NoNode, PointCloudIndex::NoNode, PointCloudIndex::NoNode,
                                          PointCloudIndex::NoNode, PointCloudIndex::NoNode, PointCloudIndex::NoNode,
                                          PointCloudIndex::NoNode, PointCloudIndex::NoNode};
    std::uint32_t parent = PointCloudIndex::NoNode;
    std::vector<PointCloudPoint> points;
    std::vector<std::uint8_t> returnNumber;
    std::vector<std::uint8_t> returnCount;
    std::vector<float> scanAngle;
    // Attributes the store keeps beside the node buffer and reports only as per-node ranges.
    std::vector<std::uint16_t> intensity;
    std::vector<std::uint16_t> sourceId;
    std::vector<double> timestamp;
    std::vector<std::uint32_t> rowIndex;
    std::vector<std::uint32_t> columnIndex;
};

struct Cloud {
    bbox3<double> bounds{{0, 0, 0}, {8, 8, 8}};
    double grid = 16;
    PointCloudLayout layout;
    std::vector<Node> nodes;

    std::string serialize() const;
    // Throws "Can't open point cloud" for bytes that are not a whole store.
    static Cloud parse(const std::string& bytes);
    PointCloudIndex index() const;
};

// A root with two points (slot-0 child and slot-7 child, leaves): leaf 1 holds classes 2, 2, 5 and one
// deleted point of class 3; leaf 2 holds classes 5, 6 with returns and scan angles.
Cloud sampleCloud();
PointCloudPoint point(std::uint8_t classByte, std::int8_t nx = 0, std::int8_t ny = 0, std::int8_t nz = 1,
                      std::uint8_t confidence = 0);

class MemoryStore : public PointCloudMemoryStore {
public:
    explicit MemoryStore(Cloud cloud) : cloud(std::move(cloud)) {}
    std::uint64_t byteSize() const override { return cloud.serialize().size(); }
    Cloud cloud;
};

// Points named by (node, index in node).
class Selection : public PointCloudSelection {
public:
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    Selection(std::shared_ptr<const Cloud> universe, std::set<Key> keys);

    std::shared_ptr<PointCloudSelection> clone() const override;
    void invert() override;
    void subtract(const PointCloudSelection& other) override;
    bool empty() const override { return keys_.empty(); }
    NodeState findNode(const std::vector<int>& path) const override;
    void nodeMask(const PointCloudIndex& index, const PointCloudIndex::NodeData& node,
                  std::vector<std::uint8_t>& flags) const override;
    const std::vector<std::uint8_t>& bytes() const override { return bytes_; }
    const std::set<Key>& keys() const { return keys_; }

private:
    void rebuild();
    std::shared_ptr<const Cloud> universe_;
    std::set<Key> keys_;
    std::vector<std::uint8_t> bytes_;
};

class Backend : public PointCloudStoreBackend {
public:
    std::shared_ptr<PointCloudEditor> openTile(PointCloudTile& tile, bool readOnly) override;
    std::shared_ptr<PointCloudSelection> selectAll(PointCloudEditor& editor) override;
    bool exportOC3(PointCloudEditor& editor, std::ostream& out, const ProgressCallback& progress) override;

    // The write number (from 1) that fails with "Can't write point cloud"; 0 for none.
    std::atomic<int> failWriteAt{0};
    std::atomic<int> writes{0};
    std::atomic<int> opens{0};
};

// Registers a fresh backend for the test's lifetime.
std::shared_ptr<Backend> install();

void writeFile(const std::string& path, const Cloud& cloud);
Cloud readFile(const std::string& path);

// A selection of the given points of a cloud.
std::shared_ptr<Selection> select(const Cloud& cloud, std::set<Selection::Key> keys);

}  // namespace test_store
