#include "document/tie_points_cmd.h"

#include <mutex>

#include "document/tie_points.h"

TiePointsCmd::TiePointsCmd(const std::shared_ptr<TiePoints>& tiePoints) : tiePoints_(tiePoints) {}

void TiePointsCmd::setFromIndices(const std::vector<std::uint32_t>& indices, std::int32_t operation) {
    indices_.clear();
    pointCount_ = 0;
    const std::shared_ptr<TiePoints> asset = tiePoints_.lock();
    if (!asset)
        return;
    const TiePoints::PointsPtr points = asset->points();
    if (!points)
        return;
    const std::vector<TiePoints::Point>& records = points->records;
    pointCount_ = records.size();
    if (records.empty())
        return;
    std::vector<std::uint8_t> marked(records.size(), 0);
    for (std::uint32_t index : indices)
        if (index < records.size())
            marked[index] = 1;
    bool infinity = false;
    for (std::size_t i = 0; i < records.size(); ++i)
        infinity = infinity || (records[i].valid() && marked[i] && records[i].coord[3] == 0.0f);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TiePoints::Point& p = records[i];
        const bool named = marked[i] != 0;
        if (p.valid() && (p.coord[3] != 0.0f || infinity) && (operation == 0 ? named : !named))
            indices_.push_back(static_cast<std::uint32_t>(i));
    }
}

void TiePointsCmd::setFromSelection(std::int32_t operation) {
    indices_.clear();
    pointCount_ = 0;
    const std::shared_ptr<TiePoints> asset = tiePoints_.lock();
    if (!asset)
        return;
    const TiePoints::PointsPtr points = asset->points();
    if (!points)
        return;
    const std::vector<TiePoints::Point>& records = points->records;
    pointCount_ = records.size();
    if (records.empty())
        return;
    const TiePoints::TrackFilterPtr filter = asset->trackFilter();
    std::vector<std::uint8_t> visible(records.size(), 1);
    std::size_t cursor = 0;
    if (filter)
        for (std::size_t i = 0; i < records.size(); ++i)
            visible[i] = filter->contains(records[i].track_id, cursor) ? 1 : 0;
    bool infinity = false;
    for (std::size_t i = 0; i < records.size(); ++i)
        infinity = infinity ||
                   (records[i].valid() && visible[i] && records[i].selected() && records[i].coord[3] == 0.0f);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TiePoints::Point& p = records[i];
        if (p.valid() && visible[i] && (p.coord[3] != 0.0f || infinity) &&
            (operation == 0 ? p.selected() : !p.selected()))
            indices_.push_back(static_cast<std::uint32_t>(i));
    }
}

bool TiePointsCmd::isApplicable() const {
    const std::shared_ptr<TiePoints> asset = tiePoints_.lock();
    if (!asset)
        return false;
    const TiePoints::PointsPtr points = asset->points();
    if (points)
        return points->records.size() == pointCount_;
    return pointCount_ == 0;
}

bool TiePointsCmd::setValid(bool valid) {
    if (!isApplicable())
        return false;
    const std::shared_ptr<TiePoints> asset = tiePoints_.lock();
    const TiePoints::PointsPtr points = asset->points();
    if (points && points->records.size() == pointCount_) {
        {
            std::lock_guard<std::recursive_mutex> lock(asset->editMutex());
            for (std::uint32_t index : indices_) {
                std::uint32_t& flags = points->records[index].flags;
                flags = valid ? (flags | tie_point_flags::Valid) : (flags & ~tie_point_flags::Valid);
            }
        }
        asset->markAndNotify();
    }
    asset->recountValid();
    asset->recountSelected();
    return true;
}

bool TiePointsCmd::apply() { return setValid(false); }

bool TiePointsCmd::revert() { return setValid(true); }
