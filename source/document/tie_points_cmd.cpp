/*
 * Turns a choice of tie points into an ascending list of record positions, and later flips the
 * valid flag on exactly those positions. Both setters gather eligible and named marks, let one
 * helper pick the records, and remember the record count as they go. Applying and undoing share
 * one routine that first compares this count with the current set, so a setter has to run before
 * either can change a flag.
 */
#include "document/tie_points_cmd.h"

#include <mutex>

#include "document/tie_points.h"

TiePointsCmd::TiePointsCmd(const std::shared_ptr<TiePoints>& tiePoints) : tiePoints_(tiePoints) {}

namespace {

// The records an operation takes among the eligible ones: those named (operation 0) or the others
// (operation 1). Points at infinity (w = 0) are taken only when a named one is at infinity, so that a
// removal of finite points never takes them along.
std::vector<std::uint32_t> chosenRecords(const std::vector<TiePoints::Point>& records,
                                         const std::vector<std::uint8_t>& eligible,
                                         const std::vector<std::uint8_t>& named, std::int32_t operation) {
    // A full pass has to come first, since the named point at infinity may stand after others at
    // infinity that the second loop would already have passed over.
    bool infinity = false;
    for (std::size_t i = 0; i < records.size(); ++i)
        infinity = infinity || (records[i].valid() && eligible[i] && named[i] && records[i].coord[3] == 0.0f);
    std::vector<std::uint32_t> chosen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TiePoints::Point& p = records[i];
        // An operation other than 0 behaves as 1. With four valid finite records and only record 1
        // named, operation 0 gives {1} and operation 1 gives {0, 2, 3}.
        if (p.valid() && eligible[i] && (p.coord[3] != 0.0f || infinity) && (operation == 0) == (named[i] != 0))
            chosen.push_back(static_cast<std::uint32_t>(i));
    }
    return chosen;
}

// Takes the asset and its active component's records, whose count the command remembers; null without
// records.
TiePoints::PointsPtr recordsOf(const std::weak_ptr<TiePoints>& link, std::shared_ptr<TiePoints>& asset,
                               std::uint64_t& count) {
    // Zeroed before anything can fail, so a lost asset or a missing point set leaves 0 instead of
    // the count of an earlier choice.
    count = 0;
    asset = link.lock();
    const TiePoints::PointsPtr points = asset ? asset->points() : nullptr;
    if (!points) return nullptr;
    count = points->records.size();
    return points->records.empty() ? nullptr : points;
}

}  // namespace

void TiePointsCmd::setFromIndices(const std::vector<std::uint32_t>& indices, std::int32_t operation) {
    indices_.clear();
    std::shared_ptr<TiePoints> asset;
    const TiePoints::PointsPtr points = recordsOf(tiePoints_, asset, pointCount_);
    if (!points) return;
    const std::vector<TiePoints::Point>& records = points->records;
    // Marks absorb repeats and positions past the end: indices {2, 2, 9} on five records mark
    // record 2 alone.
    std::vector<std::uint8_t> marked(records.size(), 0);
    for (std::uint32_t index : indices)
        if (index < records.size()) marked[index] = 1;
    indices_ = chosenRecords(records, std::vector<std::uint8_t>(records.size(), 1), marked, operation);
}

void TiePointsCmd::setFromSelection(std::int32_t operation) {
    indices_.clear();
    std::shared_ptr<TiePoints> asset;
    const TiePoints::PointsPtr points = recordsOf(tiePoints_, asset, pointCount_);
    if (!points) return;
    const std::vector<TiePoints::Point>& records = points->records;
    const TiePoints::TrackFilterPtr filter = asset->trackFilter();
    // Without a filter every record stays visible. A hidden selected point can't bring in the
    // points at infinity either, because chosenRecords tests eligibility in both passes.
    std::vector<std::uint8_t> visible(records.size(), 1), selected(records.size(), 0);
    RangeSet<std::uint32_t>::Cursor cursor;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (filter) visible[i] = filter->contains(records[i].track_id, cursor) ? 1 : 0;
        selected[i] = records[i].selected() ? 1 : 0;
    }
    indices_ = chosenRecords(records, visible, selected, operation);
}

bool TiePointsCmd::isApplicable() const {
    const std::shared_ptr<TiePoints> asset = tiePoints_.lock();
    if (!asset) return false;
    const TiePoints::PointsPtr points = asset->points();
    if (points) return points->records.size() == pointCount_;
    // A missing point set counts as zero records, matching what recordsOf stored for it.
    return pointCount_ == 0;
}

bool TiePointsCmd::setValid(bool valid) {
    if (!isApplicable()) return false;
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

bool TiePointsCmd::apply() {
    return setValid(false);
}

// Setting the flag without further checks is enough: chosenRecords took only valid records, so a
// point that was already invalid at that time isn't brought back.
bool TiePointsCmd::revert() {
    return setValid(true);
}
