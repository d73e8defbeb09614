// The view state of a point cloud: its selection and the filters that restrict the points shown and edited.
// Installed selections are never changed in place, so that edit commands may keep the ones they were made with.

#include <cmath>
#include <limits>
#include <mutex>

#include "document/asset_base.h"
#include "document/point_cloud.h"

PointCloudSelectionPtr PointCloud::selection() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return selection_;
}

PointCloudSelectionPtr PointCloud::selectionFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return selectionFilter_;
}

std::set<int> PointCloud::classesFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return classesFilter_;
}

std::pair<int, int> PointCloud::confidenceFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return confidenceFilter_;
}

std::array<bool, 4> PointCloud::returnsFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return returnsFilter_;
}

std::pair<double, double> PointCloud::scanAngleFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return scanAngleFilter_;
}

// Restricts s to the selection filter and folds a requested inversion into the result. A null s
// means no restriction, so the filter itself comes back. With filter {1,2,3} and s {3,4} the
// result is {3}, or {1,2} when *invert is set. Once a filter has taken part *invert is cleared, so
// that the caller does not invert twice; without a filter, s and *invert stay as they were.
PointCloudSelectionPtr PointCloud::scopedSelection(const PointCloudSelectionPtr& s, bool* invert) const {
    const PointCloudSelectionPtr filter = selectionFilter();
    if (!filter) return s;
    if (!s) {
        if (invert) *invert = false;
        return filter;
    }
    PointCloudSelectionPtr scoped;
    if (invert && *invert) {
        scoped = filter->clone();
        scoped->subtract(*s);
    } else {
        scoped = s->clone();
        // The selection interface has no intersection, so s is cut down by subtracting the
        // complement of the filter.
        const PointCloudSelectionPtr outside = filter->clone();
        outside->invert();
        scoped->subtract(*outside);
    }
    if (invert) *invert = false;
    return scoped;
}

void PointCloud::setSelection(const PointCloudSelectionPtr& s) {
    if (s) {
        // Must come before the lock: scopedSelection() takes viewMutex_ through selectionFilter(),
        // and one thread can't lock a std::mutex twice.
        const PointCloudSelectionPtr scoped = scopedSelection(s);
        std::lock_guard<std::mutex> lock(viewMutex_);
        selection_ = scoped;
    } else {
        std::lock_guard<std::mutex> lock(viewMutex_);
        if (!selection_) return;
        selection_.reset();
    }
    // Sent after the lock is released, so a listener may call selection() and the other getters.
    emitSelectionChanged();
}

// Stores the pointer as given, with no restriction to the filter and no change signal; both are
// left to the caller.
void PointCloud::installSelectionQuietly(const PointCloudSelectionPtr& s) {
    std::lock_guard<std::mutex> lock(viewMutex_);
    selection_ = s;
}

// With nothing installed, inverting selects every point. setSelection() then applies the filter:
// for points 1 to 4, filter {1,2,3} and selection {1}, the complement {2,3,4} is installed as
// {2,3}.
void PointCloud::invertSelection() {
    if (const PointCloudSelectionPtr current = selection()) {
        const PointCloudSelectionPtr inverted = current->clone();
        inverted->invert();
        setSelection(inverted);
        return;
    }
    const auto reader = PointCloudEditor::open(sharedAs<PointCloud>(), true);
    setSelection(pointCloudStoreBackend()->selectAll(*reader));
}

void PointCloud::setSelectionFilter(const PointCloudSelectionPtr& s) {
    {
        // The filter is a private copy, so later changes to the caller's object don't reach it.
        // The installed selection is not cut down here; the new filter acts on the next
        // setSelection().
        const PointCloudSelectionPtr copy = s ? s->clone() : nullptr;
        std::lock_guard<std::mutex> lock(viewMutex_);
        selectionFilter_ = copy;
    }
    emitFilterChanged();
}

void PointCloud::setClassesFilter(const std::set<int>& classes) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        classesFilter_ = classes;
    }
    emitFilterChanged();
}

void PointCloud::setConfidenceFilter(const std::pair<int, int>& range) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        confidenceFilter_ = range;
    }
    emitFilterChanged();
}

void PointCloud::setPointReturnsFilter(bool first, bool middle, bool last, bool single) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        returnsFilter_ = {first, middle, last, single};
    }
    emitFilterChanged();
}

void PointCloud::setScanAngleFilter(const std::pair<double, double>& range) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        scanAngleFilter_ = range;
    }
    emitFilterChanged();
}

// Each setter signals on its own, so listeners are called five times and see partly reset filters
// in between.
void PointCloud::resetFilters() {
    setSelectionFilter(nullptr);
    setClassesFilter({});
    // A range whose low end is above its high end means "no filter", which is how hasFilter()
    // reads it.
    setConfidenceFilter({std::numeric_limits<int>::max(), std::numeric_limits<int>::min()});
    setPointReturnsFilter(true, true, true, true);
    setScanAngleFilter({std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()});
}

bool PointCloud::hasFilter() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    if (selectionFilter_ || !classesFilter_.empty()) return true;
    if (confidenceFilter_.first <= confidenceFilter_.second) return true;
    for (bool flag : returnsFilter_)
        if (!flag) return true;
    // A NaN bound makes "min > max" false, so the filter counts as active.
    return !(scanAngleFilter_.first > scanAngleFilter_.second);
}

std::uint32_t PointCloud::displayColor() const {
    // The base asset's color wins over the cloud's own, and the constant serves when neither has
    // one.
    if (const auto base = assetBase())
        if (base->hasColor()) return base->color();
    if (hasColor()) return color();
    return 0xffb08080u;
}
