#pragma once

// One undoable removal of tie points: it clears the valid flag of the listed records of the active
// component's point set, and undoing sets it again. The records are named by position, so the command
// applies only while that set still has the number of records it was built on. The command holds its asset
// weakly: an undo entry that outlives the asset does nothing.

#include <cstdint>
#include <memory>
#include <vector>

class TiePoints;

class TiePointsCmd {
public:
    explicit TiePointsCmd(const std::shared_ptr<TiePoints>& tiePoints);

    // operation 0 takes the named points, 1 all the others. Points at infinity are taken only when a named
    // valid point is at infinity.
    void setFromIndices(const std::vector<std::uint32_t>& indices, std::int32_t operation);
    // The same with the selected flag naming the points; points hidden by the track filter are never taken.
    void setFromSelection(std::int32_t operation);

    bool isApplicable() const;
    bool apply();
    bool revert();

    const std::vector<std::uint32_t>& indices() const { return indices_; }
    std::uint64_t pointCount() const { return pointCount_; }
    std::shared_ptr<TiePoints> tiePoints() const { return tiePoints_.lock(); }

private:
    bool setValid(bool valid);

    std::weak_ptr<TiePoints> tiePoints_;
    std::vector<std::uint32_t> indices_;
    std::uint64_t pointCount_ = 0;
};
