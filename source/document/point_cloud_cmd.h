#pragma once

// One recorded edit of a point cloud: what it does (remove, classify, restore, invert or align normals)
// and the view state that scopes it (selection, classes, confidence, returns, scan angle). Commands are
// never changed once pushed; readers apply them to the nodes they read until a store writes them in.

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "geom/vector.h"
#include "document/point_cloud_store.h"

struct PointCloudStatistics;

class PointCloudCmd {
public:
    enum Kind : std::uint32_t { None = 0, RemovePoints = 1, AssignClass = 2, RestorePoints = 3, InvertNormals = 4,
                                AlignNormals = 5 };

    PointCloudCmd() = default;

    void setRemovePoints() { kind = RemovePoints; }
    void setRestorePoints() { kind = RestorePoints; }
    void setInvertNormals() { kind = InvertNormals; }
    void setAssignClass(std::uint32_t target) {
        kind = AssignClass;
        targetClass = target;
    }
    void setAlignNormals(const vector3<double>& d) {
        kind = AlignNormals;
        direction = d;
    }
    void setClasses(const std::set<int>& classes);
    void setConfidenceRange(const std::pair<int, int>& range) { confidenceRange = range; }
    void setReturnsFilter(const std::array<bool, 4>& flags) { returnsFilter = flags; }
    void setScanAngleRange(const std::pair<double, double>& range) { scanAngleRange = range; }
    void setSelection(const std::shared_ptr<PointCloudSelection>& s, bool invert) {
        selection = s;
        selectionInverted = invert;
    }

    // Whether the command can touch the node; `state` (0 outside, 1 wholly, 2 partly selected) and the
    // per-point flags of a partly selected node are filled when asked for.
    bool selectNode(const PointCloudIndex& index, const PointCloudIndex::NodeData& node, int* state,
                    std::vector<std::uint8_t>* flags) const;
    bool affectsNode(const PointCloudIndex& index, const PointCloudIndex::NodeData& node) const {
        return selectNode(index, node, nullptr, nullptr);
    }
    // Applies the command to the node's points; with statistics, the counts of leaf nodes follow.
    bool apply(const PointCloudIndex& index, PointCloudIndex::NodeData& node, PointCloudStatistics* stats,
               bool* changed) const;
    // Whether `earlier`, the command just before this one, is redundant.
    bool supersedes(const PointCloudCmd& earlier) const;
    std::shared_ptr<PointCloudCmd> clone() const { return std::make_shared<PointCloudCmd>(*this); }

    std::uint32_t kind = None;
    std::vector<std::uint8_t> classMask;
    std::uint32_t targetClass = 0;
    vector3<double> direction{0, 0, 0};
    bool selectionInverted = false;
    std::shared_ptr<PointCloudSelection> selection;
    std::pair<int, int> confidenceRange{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    std::array<bool, 4> returnsFilter{true, true, true, true};
    std::pair<double, double> scanAngleRange{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
};

// 256 entries, 1 at every member of the set within 0-255; empty for an empty set.
std::vector<std::uint8_t> makeClassMask(const std::set<int>& classes);
